#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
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

using Blake2b512 = std::array<unsigned char, 64>;

// Checks `data` against a minisign signature with OpenSSL (Ed25519; BLAKE2b-512 for prehashed signatures).
//
// `public_key_base64` is the base64 form of a whole minisign public key file; `signature_file` is the text of
// a whole signature file, trusted comment included. Both the file signature and the signature over the
// trusted comment must verify with the key whose id the signature names. A prehashed signature is checked
// against `data_digest` when the caller made the digest already (as the data arrived, say), else against the
// digest of `data`.
// Success carries the trusted comment; failure says, in English, what did not match or what is malformed.
[[nodiscard]] std::expected<std::string, std::string> verify_minisign_file(
    std::string_view public_key_base64, std::string_view signature_file, std::span<const std::byte> data,
    const SignedSubject& wording, const Blake2b512* data_digest = nullptr);

// Whether a signature file holds a prehashed signature (minisign's default), whose message is the BLAKE2b-512
// digest of the data rather than the data itself; false for the legacy form and for anything unreadable.
[[nodiscard]] bool is_prehashed(std::string_view signature_file);

// The BLAKE2b-512 digest of data given piece by piece, so that a prehashed signature's message is made while
// the data arrives and its check afterwards costs only the two Ed25519 verifications.
class Blake2b512Stream {
  public:
    Blake2b512Stream();
    Blake2b512Stream(const Blake2b512Stream&) = delete;
    Blake2b512Stream& operator=(const Blake2b512Stream&) = delete;
    Blake2b512Stream(Blake2b512Stream&&) noexcept;
    Blake2b512Stream& operator=(Blake2b512Stream&&) noexcept;
    ~Blake2b512Stream();

    // False once anything failed; later pieces are then ignored.
    bool update(std::span<const std::byte> piece);
    // The digest of everything given; nothing when a step failed. Call once.
    [[nodiscard]] std::optional<Blake2b512> finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Standard-alphabet base64; padding may be left out, but nothing else may be in the text.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

}  // namespace velmora::signing
