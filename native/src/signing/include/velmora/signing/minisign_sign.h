#pragma once

// Signing with a minisign secret key, for publishers: the signature files made here are the ones the
// `minisign` tool makes (prehashed Ed25519, BLAKE2b-512), and `minisign -V` checks them.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::signing {

// A decrypted minisign secret key. Its bytes are wiped when it goes.
class SecretKey {
  public:
    SecretKey(const std::array<unsigned char, 8>& key_id, const std::array<unsigned char, 32>& private_key);
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    [[nodiscard]] const std::array<unsigned char, 8>& key_id() const { return key_id_; }
    [[nodiscard]] const std::array<unsigned char, 32>& private_key() const { return private_key_; }

  private:
    std::array<unsigned char, 8> key_id_{};
    std::array<unsigned char, 32> private_key_{};
};

// Asked for the password of an encrypted key, only when the key is encrypted; nothing means none was given.
using PasswordSource = std::function<std::optional<std::string>()>;

// Reads the text of a minisign secret key file (`minisign -G`), decrypting it with the password the source
// gives when it is encrypted (scrypt, as minisign derives it). A wrong password is told as such. The failure
// says, in English, what is wrong.
[[nodiscard]] std::expected<SecretKey, std::string> read_secret_key(std::string_view key_file,
                                                                    const PasswordSource& password);

// The text of a minisign signature file of `data` with `key`: "signature from minisign secret key" as the
// untrusted comment, the prehashed signature, `trusted_comment` (one line) and its signature.
[[nodiscard]] std::expected<std::string, std::string> sign_minisign_file(const SecretKey& key,
                                                                         std::span<const std::byte> data,
                                                                         std::string_view trusted_comment);

}  // namespace velmora::signing
