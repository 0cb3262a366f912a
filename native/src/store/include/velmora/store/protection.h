#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Protection at rest: every value is sealed before it reaches a store file and opened after it is read,
// so the file never holds a session token in readable form.
namespace velmora::store {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<unsigned char, kKeySize>;

// Where the sealing key lives. key() may block on D-Bus or the disk: call it from a worker thread.
// Implementations need not be thread-safe; the protector that owns one serialises its calls.
class KeyProvider {
  public:
    virtual ~KeyProvider() = default;
    // The key, created and kept on first use; the failure text says why no key is available.
    [[nodiscard]] virtual std::expected<Key, std::string> key() = 0;
};

// Seals and opens byte strings. Thread-safe; may block on first use while the key is fetched.
class ValueProtector {
  public:
    virtual ~ValueProtector() = default;
    [[nodiscard]] virtual std::expected<std::string, std::string> seal(std::string_view plain) = 0;
    // Empty when the bytes were not sealed by this protector's key or were altered.
    [[nodiscard]] virtual std::optional<std::string> open(std::string_view sealed) = 0;
};

// AES-256-GCM with a fresh 96-bit nonce per seal: nonce | ciphertext | 16-byte tag. The key is
// fetched once, on first use, and kept for the protector's lifetime.
[[nodiscard]] std::shared_ptr<ValueProtector> make_aes_gcm_protector(std::unique_ptr<KeyProvider> keys);

// Asks each provider in turn and takes the first key that one of them gives.
[[nodiscard]] std::unique_ptr<KeyProvider> make_first_available_provider(
    std::vector<std::unique_ptr<KeyProvider>> providers);

#ifndef _WIN32
// The key in the user's Secret Service under a schema named after the application identifier,
// created there on first use. Fails at once when no session bus is configured, and after `timeout`
// when the bus or the service does not answer.
[[nodiscard]] std::unique_ptr<KeyProvider> make_secret_service_provider(std::chrono::milliseconds timeout);

// The key in a file readable only by its owner (0600), created atomically on first use, in a folder made
// private to its owner (0700). With `announce_use`, the first key it gives writes a line to the standard
// error stream naming where the key is kept (the Secret Service did not answer).
[[nodiscard]] std::unique_ptr<KeyProvider> make_key_file_provider(std::filesystem::path file,
                                                                  bool announce_use = false);

// Name of the key file that stands in for the Secret Service, inside the data folder.
inline constexpr std::string_view kKeyFileName = "store.key";
#endif

// The operating system's per-user protection: on Linux the Secret Service key (or, where no Secret
// Service answers, the key file in `data_dir`) with AES-256-GCM; on Windows DPAPI in current-user scope.
[[nodiscard]] std::shared_ptr<ValueProtector> make_platform_protector(const std::filesystem::path& data_dir);

// A protected value in a store file is a JSON string: this prefix, then base64 of the sealed bytes.
inline constexpr std::string_view kProtectedPrefix = "vmp1:";

// The stored form of `value`. Throws nlohmann::json::exception when the value cannot be serialised.
[[nodiscard]] std::expected<nlohmann::json, std::string> protect_value(ValueProtector& protector,
                                                                       const nlohmann::json& value);

// The plain value of a stored member: a protected value is opened, any other value is taken as it is
// (written by a launcher that did not protect). Empty when a protected value cannot be opened.
[[nodiscard]] std::optional<nlohmann::json> unprotect_value(ValueProtector& protector,
                                                            const nlohmann::json& stored);

}  // namespace velmora::store
