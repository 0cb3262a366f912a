#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::signing {

// How the failure texts name what was signed: "the {subject} signature does not match {data}", "the {key}
// public key is not valid base64".
struct SignedSubject {
    std::string_view subject;  // "update"
    std::string_view data;     // "the downloaded file"
    std::string_view key;      // "updater"
};

// Checks `data` against a minisign signature with OpenSSL (Ed25519; BLAKE2b-512 for prehashed signatures).
//
// `public_key_base64` is the base64 form of a whole minisign public key file; `signature_file` is the text of
// a whole signature file, trusted comment included. Both the file signature and the signature over the
// trusted comment must verify with the key whose id the signature names.
// Success carries the trusted comment; failure says, in English, what did not match or what is malformed.
[[nodiscard]] std::expected<std::string, std::string> verify_minisign_file(std::string_view public_key_base64,
                                                                           std::string_view signature_file,
                                                                           std::span<const std::byte> data,
                                                                           const SignedSubject& wording);

// Standard-alphabet base64; padding may be left out, but nothing else may be in the text.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

}  // namespace velmora::signing
