/*
 * Hashes bytes with one OpenSSL call and spells the 32-byte digest as 64 lowercase hex digits,
 * keeping each byte's leading zero.
 */
#include "base/sha256.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace vorneth {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    hex.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

}  // namespace vorneth
