#include "velmora/patcher/file_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "velmora/platform/file.h"

namespace velmora::patcher {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<std::string> file_digest(const std::filesystem::path& file, std::error_code& error) {
    platform::File input = platform::File::open_for_reading(file, error);
    if (!input.is_open()) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return std::nullopt;
    }
    std::vector<std::byte> buffer(kDigestReadSize);
    for (;;) {
        const auto count = input.read(buffer, error);
        if (!count) {
            return std::nullopt;
        }
        if (*count == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), *count) != 1) {
            error = std::make_error_code(std::errc::io_error);
            return std::nullopt;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{2} * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    error.clear();
    return text;
}

}  // namespace velmora::patcher
