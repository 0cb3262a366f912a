#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::updater {

// Checks `data` against a minisign signature with OpenSSL (Ed25519; BLAKE2b-512 for prehashed signatures).
//
// `public_key_base64` is the base64 form of a whole minisign public key file; `signature_base64` is the
// base64 form of a whole signature file, trusted comment included. Both the file signature and the
// signature over the trusted comment must verify with the key whose id the signature names.
// Success carries the trusted comment; failure says what did not match or what is malformed.
[[nodiscard]] std::expected<std::string, std::string> verify_minisign(std::string_view public_key_base64,
                                                                      std::string_view signature_base64,
                                                                      std::span<const std::byte> data);

}  // namespace velmora::updater
