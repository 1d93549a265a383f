#pragma once
// Checks minisign signatures: Ed25519 over the file ("Ed") or over its BLAKE2b-512 digest ("ED"),
// and the global signature over the trusted comment.
#include <string>
#include <string_view>

namespace vorneth {

// `public_key` is the base64 of a minisign public key file's text, `signature` the base64 of a
// signature file's text. Throws Error with minisign's own texts ("The signature verification
// failed", ...) when `data` does not carry a good signature of that key. Returns the trusted
// comment, which the global signature covers.
std::string verify_minisign(std::string_view public_key, std::string_view signature, std::string_view data);

}  // namespace vorneth
