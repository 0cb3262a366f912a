#pragma once

// SHA-256 fed piece by piece (OpenSSL's EVP), written out as the manifest writes digests. Private to the
// patcher.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velmora::patcher {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once OpenSSL has failed (or had no memory for the hash); the digest is then never given.
    bool update(std::span<const std::byte> piece);
    // The digest of everything fed, as 64 lower-case hex digits; empty after a failure. Ends the hash.
    [[nodiscard]] std::optional<std::string> hex_digest();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

}  // namespace velmora::patcher
