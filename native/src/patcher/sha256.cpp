/*
 * Runs one OpenSSL digest from construction to hex_digest, with the context held behind a pointer.
 * The flag failed_ stands for both a broken and a finished hash, so after either one update
 * returns false and hex_digest returns nothing.
 */
#include "sha256.h"

#include <openssl/evp.h>

namespace velmora::patcher {

struct Sha256::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> evp;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->evp.reset(EVP_MD_CTX_new());
    failed_ = !context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1;
}

// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

bool Sha256::update(std::span<const std::byte> piece) {
    // An empty piece changes nothing and counts as success unless the hash has already failed.
    if (!failed_ && !piece.empty()) {
        failed_ = EVP_DigestUpdate(context_->evp.get(), piece.data(), piece.size()) != 1;
    }
    return !failed_;
}

std::optional<std::string> Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->evp.get(), digest, &length) != 1) {
        failed_ = true;
        return std::nullopt;
    }
    failed_ = true;  // finished: nothing more may be fed
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{2} * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3A becomes "3a".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace velmora::patcher
