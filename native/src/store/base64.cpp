/*
 * Converts between bytes and padded base64 through OpenSSL's block functions, with decoding made
 * strict by encoding the result again.
 */
#include "base64.h"

#include <openssl/evp.h>

namespace velmora::store {

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    // "TQ==" decodes to three bytes, and taking off two for the padding leaves "M".
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // Refuses other spellings of the same bytes: "TR==" also decodes to "M", which encodes as
    // "TQ==".
    if (base64_encode(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace velmora::store
