/*
 * Encrypts and authenticates stored values with AES-256-GCM under a key from a KeyProvider. seal()
 * gives one string of nonce, ciphertext and tag, and open() takes the same string apart and
 * returns the text only if the tag matches. Both get the key through current_key(), which fetches
 * it on first need and then keeps it. That cached key is the state calls share, guarded by a
 * mutex; each call has its own cipher context.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "velmora/store/protection.h"

namespace velmora::store {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

unsigned char* bytes_of(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}
const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

class AesGcmProtector final : public ValueProtector {
  public:
    explicit AesGcmProtector(std::unique_ptr<KeyProvider> keys) : keys_(std::move(keys)) {}

    std::expected<std::string, std::string> seal(std::string_view plain) override {
        const auto key = current_key();
        if (!key.has_value()) {
            return std::unexpected(key.error());
        }
        // GCM ciphertext is as long as the plain text, so 5 bytes seal to 12 + 5 + 16 = 33.
        std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
        unsigned char* nonce = bytes_of(sealed);
        unsigned char* body = nonce + kNonceSize;
        // A fresh nonce for each value: repeating one under the same key would break GCM's secrecy
        // and its authentication.
        if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
            return std::unexpected("no random nonce available");
        }
        CipherContext context(EVP_CIPHER_CTX_new());
        int length = 0;
        int final_length = 0;
        if (!context ||
            EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.value().data(), nonce) != 1 ||
            EVP_EncryptUpdate(context.get(), body, &length, bytes_of(plain),
                              static_cast<int>(plain.size())) != 1 ||
            EVP_EncryptFinal_ex(context.get(), body + length, &final_length) != 1 ||
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                body + plain.size()) != 1) {
            return std::unexpected("encryption failed");
        }
        return sealed;
    }

    std::optional<std::string> open(std::string_view sealed) override {
        // Keeps the subtraction for body_size from wrapping around. Exactly 28 bytes is a sealed
        // empty value.
        if (sealed.size() < kNonceSize + kTagSize) {
            return std::nullopt;
        }
        const auto key = current_key();
        if (!key.has_value()) {
            return std::nullopt;
        }
        const unsigned char* nonce = bytes_of(sealed);
        const std::size_t body_size = sealed.size() - kNonceSize - kTagSize;
        // A copy, because the control call that sets the tag takes a non-const pointer.
        std::string tag(sealed.substr(kNonceSize + body_size));
        std::string plain(body_size, '\0');
        CipherContext context(EVP_CIPHER_CTX_new());
        int length = 0;
        int final_length = 0;
        if (!context ||
            EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.value().data(), nonce) != 1 ||
            EVP_DecryptUpdate(context.get(), bytes_of(plain), &length, nonce + kNonceSize,
                              static_cast<int>(body_size)) != 1 ||
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                tag.data()) != 1 ||
            EVP_DecryptFinal_ex(context.get(), bytes_of(plain) + length, &final_length) != 1) {
            return std::nullopt;
        }
        return plain;
    }

  private:
    // Returns a copy, so the lock is not held while encrypting. A failed fetch is not remembered:
    // the next call asks the provider again.
    std::expected<Key, std::string> current_key() {
        std::lock_guard lock(mutex_);
        if (!key_) {
            auto fetched = keys_->key();
            if (!fetched.has_value()) {
                return fetched;
            }
            key_ = fetched.value();
        }
        return *key_;
    }

    std::mutex mutex_;
    std::unique_ptr<KeyProvider> keys_;
    std::optional<Key> key_;
};

}  // namespace

std::shared_ptr<ValueProtector> make_aes_gcm_protector(std::unique_ptr<KeyProvider> keys) {
    return std::make_shared<AesGcmProtector>(std::move(keys));
}

}  // namespace velmora::store
