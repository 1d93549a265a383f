#pragma once
// The local API's secrets at rest: the owner token in "api_token" and the TLS identity of the
// LAN server in "api/cert.pem" and "api/key.pem". The folder "api" is 0700, the token and the key
// 0600, and every file is replaced through a temporary file and a rename.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorneth::api {

// The owner token: the trimmed content of "api_token" in `data_dir`, or a new token written
// there when the file is missing or unusable (not UTF-8, or not at least 32 visible ASCII
// characters once trimmed; an unusable file is replaced with a warning). Throws Error when a new
// token cannot be written.
std::string load_api_token(const std::filesystem::path& data_dir);

struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;      // PKCS#8
    std::string fingerprint;  // SHA-256 of the certificate's DER, 64 lower-case hex digits
};

// The identity kept in `data_dir`/api. A missing file makes a new identity; a corrupt
// certificate or key, or a key that does not belong to the certificate, is moved aside
// ("cert.pem.bad", "key.pem.bad") with a warning and a new identity is made. Throws Error when
// the folder or a new identity cannot be written.
TlsIdentity load_tls_identity(const std::filesystem::path& data_dir);

// The LAN name the certificate carries besides "localhost".
inline constexpr std::string_view kCertificateLanName = "vorneth.local";

// A new self-signed certificate (ECDSA P-256, signed with SHA-256, valid from 1975-01-01 to
// 4096-01-01, for "localhost" and `kCertificateLanName`) with its key.
TlsIdentity generate_tls_identity();

// The body lines of a PEM text joined together (lines starting with "-----" left out).
std::string pem_body(std::string_view pem);
// Standard base64 with its padding; nothing for any other character, missing padding or stray bits.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vorneth::api
