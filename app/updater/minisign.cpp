/*
 * Checks a minisign signature over a block of bytes and returns the signature's trusted comment.
 * Key and signature each arrive as base64 of a whole minisign text file, so they are decoded
 * twice: first to text, then line by line to fixed-size binary. verify_minisign initialises
 * libsodium, parses both, compares the key ids and then checks two signatures, one over the data
 * and one over the comment. Each failure throws, so a returned comment has passed both checks.
 */
#include "app/updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/unicode.h"

namespace vorneth {
namespace {

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> decode_base64(std::string_view text) {
    // Decoded base64 is never longer than its text, so this size suffices until the real length is
    // known.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer, libsodium stops at a foreign character and still reports success, so
    // the comparison with the end of the text is what refuses trailing characters, even a line
    // feed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The views point into `text`, which the caller must keep alive. "a\nb\n" gives "a", "b"
        // and an empty last line, which is why callers test for a minimum number of lines.
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// The exact size lets callers index and cut at fixed offsets without further checks.
std::string decode_line(std::string_view line, std::size_t size) {
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != size) throw Error(kInvalidEncoding);
    return *bytes;
}

struct PublicKey {
    std::string key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

PublicKey read_public_key(std::string_view setting) {
    auto text = decode_base64(setting);
    if (!text) throw Error(kInvalidEncoding);
    auto lines = lines_of(*text);
    if (lines.size() < 2) throw Error(kInvalidEncoding);
    // The second line holds 2 algorithm bytes, 8 key id bytes and the 32-byte key, 42 in all. The
    // first line, a comment, is not examined.
    const std::string bytes = decode_line(lines[1], 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES);
    if (bytes[0] != 'E' || bytes[1] != 'd') throw Error(kUnsupportedAlgorithm);
    PublicKey key;
    key.key_id = bytes.substr(2, kKeyIdBytes);
    std::memcpy(key.key.data(), bytes.data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

// `signature` covers the data, or its digest when `prehashed` is set; `global_signature` covers
// `signature` followed by `trusted_comment`.
struct Signature {
    bool prehashed = false;
    std::string key_id;
    std::string signature;
    std::string trusted_comment;
    std::string global_signature;
};

Signature read_signature(std::string_view value) {
    auto text = decode_base64(value);
    if (!text) throw Error(fmt::format("invalid base64 in the signature `{}`", value));
    if (!is_valid_utf8(*text)) {
        throw Error(
            fmt::format("failed to read the signature `{}` as text: it must hold the contents of the signature "
                        "file as a string",
                        value));
    }
    auto lines = lines_of(*text);
    // The four lines are a comment, the signature, the trusted comment and the global signature;
    // further lines are ignored.
    if (lines.size() < 4 || lines[2].substr(0, kTrustedCommentPrefix.size()) != kTrustedCommentPrefix) {
        throw Error(kInvalidEncoding);
    }
    const std::string bytes = decode_line(lines[1], 2 + kKeyIdBytes + crypto_sign_BYTES);
    Signature signature;
    signature.global_signature = decode_line(lines[3], crypto_sign_BYTES);
    if (bytes[0] != 'E' || (bytes[1] != 'd' && bytes[1] != 'D')) throw Error(kUnsupportedAlgorithm);
    // "Ed" signs the data itself, "ED" its BLAKE2b digest.
    signature.prehashed = bytes[1] == 'D';
    signature.key_id = bytes.substr(2, kKeyIdBytes);
    signature.signature = bytes.substr(2 + kKeyIdBytes);
    signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
    return signature;
}

// libsodium reads a fixed 64 signature bytes, a length decode_line has already enforced for both
// signatures.
bool verify_detached(std::string_view signature, std::string_view message, const PublicKey& key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.key.data()) == 0;
}

// The maximum digest size is 64 bytes, the 512 bits minisign uses; no key is given.
std::string blake2b_512(std::string_view data) {
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return digest;
}

}  // namespace

std::string verify_minisign(std::string_view public_key, std::string_view signature_value, std::string_view data) {
    // Returns 1 when already initialised, so repeated calls pass.
    if (sodium_init() < 0) throw Error("libsodium cannot be initialised");
    const PublicKey key = read_public_key(public_key);
    const Signature signature = read_signature(signature_value);
    // Comparing ids only gives a clearer message for the wrong key; the proof is in the checks
    // below.
    if (signature.key_id != key.key_id)
        throw Error("The signature was created with a different key than the one provided");
    // Kept in a named variable because the view passed below points into it.
    const std::string digest = signature.prehashed ? blake2b_512(data) : std::string();
    // The first check says nothing about the comment. The second ties it to this very signature,
    // so a comment such as "version:1.5.0" cannot be moved over from another signature file.
    if (!verify_detached(signature.signature, signature.prehashed ? std::string_view(digest) : data, key) ||
        !verify_detached(signature.global_signature, signature.signature + signature.trusted_comment, key)) {
        throw Error("The signature verification failed");
    }
    return signature.trusted_comment;
}

}  // namespace vorneth
