#include "app/api/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/api/tests/api_fixture.h"

namespace vorneth::api::testing {
namespace {

namespace fs = std::filesystem;
using vorneth::testing::read_file;
using vorneth::testing::run_program;
using vorneth::testing::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// openssl's output for `args` with the PEM file as input.
std::string openssl(std::vector<std::string> args, const fs::path& in) {
    args.insert(args.begin(), "openssl");
    args.insert(args.end(), {"-in", in.string()});
    std::string out;
    EXPECT_EQ(run_program(args, &out), 0);
    return out;
}

TEST(TlsIdentity, NewIdentityAsOpensslSeesIt) {
    start_test_log();
    TempDir data;
    const TlsIdentity identity = load_tls_identity(data.path());
    const fs::path cert = data / "api/cert.pem";
    const fs::path key = data / "api/key.pem";
    EXPECT_EQ(read_file(cert), identity.cert_pem);
    EXPECT_EQ(read_file(key), identity.key_pem);
    EXPECT_EQ(mode_of(data / "api"), 0700u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(cert), 0600u);
    EXPECT_TRUE(identity.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS#8

    const std::string text = openssl({"x509", "-noout", "-text"}, cert);
    for (const char* expected : {"Signature Algorithm: ecdsa-with-SHA256", "ASN1 OID: prime256v1",
                                 "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
                                 "DNS:localhost, DNS:vorneth.local", "Subject: CN = vorneth self-signed"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_NE(openssl({"pkey", "-noout", "-text"}, key).find("ASN1 OID: prime256v1"), std::string::npos);

    std::string fingerprint;
    ASSERT_EQ(
        run_program({"sh", "-c", "openssl x509 -outform DER -in '" + cert.string() + "' | sha256sum"}, &fingerprint),
        0);
    EXPECT_EQ(identity.fingerprint, fingerprint.substr(0, 64));

    // Loaded again: the same identity, files untouched.
    const TlsIdentity again = load_tls_identity(data.path());
    EXPECT_EQ(again.cert_pem, identity.cert_pem);
    EXPECT_EQ(again.fingerprint, identity.fingerprint);
}

TEST(TlsIdentity, CrlfLineEndsGiveTheSameFingerprint) {
    TempDir data;
    const TlsIdentity identity = load_tls_identity(data.path());
    std::string crlf;
    for (char c : identity.cert_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(data / "api/cert.pem", crlf);
    const TlsIdentity loaded = load_tls_identity(data.path());
    EXPECT_EQ(loaded.fingerprint, identity.fingerprint);
    EXPECT_EQ(loaded.cert_pem, crlf);
}

TEST(TlsIdentity, PreparedFolders) {
    start_test_log();
    TempDir source;
    const TlsIdentity first = load_tls_identity(source.path());
    const TlsIdentity second = generate_tls_identity();
    const std::string cert = first.cert_pem;
    std::string stray_space = cert;
    stray_space.insert(stray_space.find('\n') + 10, " ");
    std::string bad_der = cert;  // valid base64 whose bytes are no certificate
    bad_der.replace(bad_der.find('\n') + 1, 4, "AAAA");

    struct Case {
        std::string name;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        bool kept;
        std::string log;  // a line the outcome writes
        bool moved_aside;
    };
    const std::vector<Case> cases = {
        {"certificate without key", cert, std::nullopt, false, "made a new certificate", false},
        {"key without certificate", std::nullopt, first.key_pem, false, "made a new certificate", false},
        {"stray space in the certificate", stray_space, first.key_pem, false,
         "the certificate is not valid base64; moving the files aside", true},
        {"not a certificate", bad_der, first.key_pem, false, "the certificate is not a DER X.509 certificate", true},
        {"corrupt key", cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false,
         "the private key does not parse", true},
        {"key of another certificate", cert, second.key_pem, false,
         "the private key does not belong to the certificate", true},
        {"matching pair", cert, first.key_pem, true, "", false},
    };
    for (const auto& c : cases) {
        TempDir data;
        fs::create_directories(data / "api");
        if (c.cert) write_file(data / "api/cert.pem", *c.cert);
        if (c.key) write_file(data / "api/key.pem", *c.key);
        const std::size_t logged_before = logged_text().size();
        const TlsIdentity loaded = load_tls_identity(data.path());
        const std::string log = logged_text().substr(logged_before);
        EXPECT_EQ(loaded.fingerprint == first.fingerprint, c.kept) << c.name;
        EXPECT_EQ(read_file(data / "api/cert.pem"), loaded.cert_pem) << c.name;
        EXPECT_EQ(read_file(data / "api/key.pem"), loaded.key_pem) << c.name;
        EXPECT_EQ(mode_of(data / "api/key.pem"), 0600u) << c.name;
        if (!c.log.empty()) EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(fs::exists(data / "api/cert.pem.bad"), c.moved_aside) << c.name;
        if (c.moved_aside) EXPECT_EQ(read_file(data / "api/cert.pem.bad"), *c.cert) << c.name;
    }
}

TEST(ApiToken, PreparedFiles) {
    start_test_log();
    const std::string good = "vt_" + std::string(64, 'c');
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::optional<std::string> token;  // nullopt: a new one replaces the file
        bool warned;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, std::nullopt, false},
        {"CRLF kept", good + "\r\n", good, false},
        {"surrounded by blanks", "  " + good + "\t\n", good, false},
        {"empty", "", std::nullopt, true},
        {"only white space", " \n\t", std::nullopt, true},
        {"short", std::string(31, 'x'), std::nullopt, true},
        {"shortest usable", std::string(32, 'x'), std::string(32, 'x'), false},
        {"inner space", std::string(20, 'x') + " " + std::string(20, 'x'), std::nullopt, true},
        {"not UTF-8", good + "\xff", std::nullopt, true},
    };
    for (const auto& c : cases) {
        TempDir data;
        if (c.file) write_file(data / "api_token", *c.file);
        const std::size_t logged_before = logged_text().size();
        const std::string token = load_api_token(data.path());
        const std::string log = logged_text().substr(logged_before);
        const std::string stored = read_file(data / "api_token");
        if (c.token) {
            EXPECT_EQ(token, *c.token) << c.name;
            EXPECT_EQ(stored, *c.file) << c.name;  // not rewritten
        } else {
            EXPECT_EQ(token.size(), 67u) << c.name;
            EXPECT_TRUE(token.starts_with("vt_")) << c.name;
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 3), std::string::npos) << c.name;
            EXPECT_EQ(stored, token) << c.name;
        }
        EXPECT_EQ(mode_of(data / "api_token"), 0600u) << c.name;
        EXPECT_EQ(log.find("the stored token is unusable") != std::string::npos, c.warned) << c.name << log;
        EXPECT_EQ(log.find(token), std::string::npos) << c.name;  // never logged
    }
}

TEST(Base64, StrictDecoding) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Zm9v", "foo"},
        {"Zm8=", "fo"},
        {"Zg==", "f"},
        {"Zg", std::nullopt},     // padding missing
        {"Zh==", std::nullopt},   // stray bits
        {"Zm9 v", std::nullopt},  // white space inside
        {"Zm9-", std::nullopt},   // URL alphabet
        {"Z===", std::nullopt},
        {"Zg==Zm9v", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace vorneth::api::testing
