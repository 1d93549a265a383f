/*
 * Loads the owner token and the TLS identity from the data folder and makes new ones when the
 * stored ones cannot serve. Both loaders read, check and then either return what was stored or
 * write a replacement before returning it. For TLS, the stored certificate goes through pem_body
 * and decode_base64 to DER bytes; identity_fault checks these against the key, and they are then
 * hashed for the fingerprint, which is not stored.
 */
#include "app/api/identity.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/api/auth.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace vorneth::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api";
constexpr std::size_t kMinTokenLength = 32;
constexpr const char* kCommonName = "vorneth self-signed";

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The text of OpenSSL's newest queued error, clearing the queue.
[[noreturn]] void throw_openssl(std::string_view what) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) throw Error(std::string(what));
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    throw Error(fmt::format("{}: {}", what, text));
}

void require(int ok, std::string_view what) {
    if (ok != 1) throw_openssl(what);
}

// The whole file, or nothing when it does not exist or cannot be read (`why` says which).
std::optional<std::string> read_whole(const fs::path& path, std::string* why = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file leaves `why` empty so that load_api_token can make a first token without
        // a warning; other errors carry text. errno must be read before another call can change
        // it.
        if (why) *why = errno == ENOENT ? "" : os_error_text(errno);
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        if (why) *why = "read failed";
        return std::nullopt;
    }
    return std::move(bytes).str();
}

// Existing secrets written before this rule still end up private.
void make_private(const fs::path& path, fs::perms perms) {
    std::error_code ignored;  // a file we cannot chmod is still readable by us; nothing to add
    fs::permissions(path, perms, fs::perm_options::replace, ignored);
}

// The range leaves out the space, so a token with a blank inside fails although blanks around it
// were trimmed.
bool is_usable_token(std::string_view token) {
    if (token.size() < kMinTokenLength) return false;
    for (unsigned char c : token) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Encodes in two passes: a null output only measures, the second call fills the string. i2d_X509
// moves the pointer it is given past the bytes written, which is why `out` is a separate variable.
std::string der_of(X509* cert) {
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0) throw_openssl("encode certificate");
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

// Why the stored pair cannot serve, or nothing when it can.
std::optional<std::string> identity_fault(const TlsIdentity& identity, const std::string& der) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    CertPtr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    // d2i_X509 moves `in` to just after the certificate it parsed. If that is not the end of the
    // data, something follows the certificate, for instance a second one from the same file, and
    // the pair is refused.
    const bool whole = in == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    if (!cert || !whole) {
        ERR_clear_error();
        return "the certificate is not a DER X.509 certificate";
    }
    BioPtr bio(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        ERR_clear_error();
        return "the private key does not parse";
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return "the private key does not belong to the certificate";
    }
    return std::nullopt;
}

// Best effort: a failed rename is logged and the caller goes on, as the new identity is written to
// the same paths anyway. An earlier ".bad" file is replaced by the rename.
void move_aside(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) return;
    fs::path aside = path;
    aside += ".bad";
    fs::rename(path, aside, error);
    if (error) log::warn(kTarget, "local api identity: cannot move {} aside: {}", path.string(), error.message());
}

TlsIdentity make_and_store_identity(const fs::path& cert_path, const fs::path& key_path) {
    TlsIdentity identity = generate_tls_identity();
    // The certificate first: a key alone is never left beside an older certificate.
    write_file_atomically(cert_path, identity.cert_pem, FileAccess::private_);
    // If this write fails, the new certificate stands beside an old key or none. The next
    // load_tls_identity sees the mismatch or the missing file and makes a fresh pair.
    write_file_atomically(key_path, identity.key_pem, FileAccess::private_);
    log::info(kTarget, "local api identity: made a new certificate ({})", identity.fingerprint);
    return identity;
}

}  // namespace

std::string load_api_token(const fs::path& data_dir) {
    const fs::path path = data_dir / "api_token";
    std::string why;
    if (auto bytes = read_whole(path, &why)) {
        if (is_valid_utf8(*bytes)) {
            const std::string_view token = trim_white_space(*bytes);
            if (is_usable_token(token)) {
                make_private(path, fs::perms::owner_read | fs::perms::owner_write);
                return std::string(token);
            }
        }
        log::warn(kTarget, "local api token: the stored token is unusable; making a new one");
    } else if (!why.empty()) {
        log::warn(kTarget, "local api token: cannot read {} ({}); making a new one", path.string(), why);
    }
    std::string token = new_api_token();
    try {
        // Stored before it is returned, so a caller does not hand out a token that the next start
        // would not know.
        write_file_atomically(path, token, FileAccess::private_);
    } catch (const std::exception&) {
        throw_with_context("cannot store a new token");
    }
    return token;
}

TlsIdentity load_tls_identity(const fs::path& data_dir) {
    const fs::path dir = data_dir / "api";
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) throw Error(fmt::format("create {}: {}", dir.string(), error.message()));
    make_private(dir, fs::perms::owner_all);
    const fs::path cert_path = dir / "cert.pem";
    const fs::path key_path = dir / "key.pem";

    auto cert = read_whole(cert_path);
    auto key = read_whole(key_path);
    if (!cert || !key) return make_and_store_identity(cert_path, key_path);

    TlsIdentity identity{std::move(*cert), std::move(*key), {}};
    std::optional<std::string> fault;
    const auto der = decode_base64(pem_body(trim_white_space(identity.cert_pem)));
    if (!is_valid_utf8(identity.cert_pem) || !is_valid_utf8(identity.key_pem)) {
        fault = "the files are not text";
    } else if (!der) {
        fault = "the certificate is not valid base64";
    } else {
        fault = identity_fault(identity, *der);
    }
    if (fault) {
        log::warn(kTarget, "local api identity: {}; moving the files aside and making a new identity", *fault);
        move_aside(cert_path);
        move_aside(key_path);
        return make_and_store_identity(cert_path, key_path);
    }
    make_private(key_path, fs::perms::owner_read | fs::perms::owner_write);
    // Hashing the decoded DER rather than the PEM text gives the same value as
    // generate_tls_identity, whatever the line breaks of the stored file.
    identity.fingerprint = sha256_hex(*der);
    return identity;
}

TlsIdentity generate_tls_identity() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw_openssl("make a P-256 key");
    CertPtr cert(X509_new());
    if (!cert) throw_openssl("make a certificate");
    require(X509_set_version(cert.get(), X509_VERSION_3), "set the version");

    BignumPtr serial(BN_new());
    // At most 127 random bits, so the value fits in 16 bytes with the sign bit clear; X.509 wants
    // a positive serial number of at most 20 bytes.
    require(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "draw a serial number");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) throw_openssl("set the serial number");
    // The earliest date is a UTCTime, the latest a GeneralizedTime, as X.509 requires.
    require(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z"), "set the start date");
    require(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"), "set the end date");

    // `name` points into the certificate, so adding the entry edits the subject in place. The
    // issuer is copied from it afterwards, because a self-signed certificate names itself as its
    // issuer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName),
                                       -1, -1, 0),
            "set the subject");
    require(X509_set_issuer_name(cert.get(), name), "set the issuer");
    require(X509_set_pubkey(cert.get(), key.get()), "set the public key");

    NamesPtr names(GENERAL_NAMES_new());
    for (std::string_view dns : {std::string_view("localhost"), kCertificateLanName}) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (!entry || !text || !ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())))
            throw_openssl("set the names");
        // Ownership moves along: `text` now belongs to `entry`, and the push gives `entry` to
        // `names`, which frees them all.
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        sk_GENERAL_NAME_push(names.get(), entry);
    }
    require(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT), "add the names");
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it. Success is the signature's length, not 1, hence no `require`.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw_openssl("sign the certificate");

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(cert_bio.get(), cert.get()), "write the certificate");
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "write the key");
    return TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get()), sha256_hex(der_of(cert.get()))};
}

// A text of a BEGIN line, "AAAA", "BB==" and an END line gives "AAAABB==". CRLF line ends are
// accepted, and a last line without a newline is taken up to the end of the text.
std::string pem_body(std::string_view pem) {
    std::string body;
    while (!pem.empty()) {
        const auto end = pem.find('\n');
        std::string_view line = pem.substr(0, end);
        pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("-----")) continue;
        body += line;
    }
    return body;
}

// Collects 6 bits per character and emits a byte whenever 8 are held. "TQ==": T is 19 and Q is 16,
// so `bits` is 1232 with 12 held; the upper 8 give 0x4D, "M", and the 4 left over are zero. "TR=="
// leaves 0001 and is refused. Empty text gives an empty string, not nothing.
std::optional<std::string> decode_base64(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' count as padding. In "A===" the first one stays in the part to decode, where
    // value_of returns -1 and the text is refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = value_of(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
        }
    }
    // What is left over must be zero bits: any other value is not what an encoder writes.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace vorneth::api
