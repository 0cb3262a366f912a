/*
 * Checks a downloaded update against its signature by decoding the base64 signature file and
 * leaving the rest to the shared signing code.
 */
#include "velmora/updater/minisign.h"

#include "velmora/signing/minisign.h"

namespace velmora::updater {

std::expected<std::string, std::string> verify_minisign(std::string_view public_key_base64,
                                                        std::string_view signature_base64,
                                                        std::span<const std::byte> data) {
    const auto signature_file = signing::decode_base64(signature_base64);
    if (!signature_file) {
        return std::unexpected("the update signature is not valid base64");
    }
    // The key is passed on still in base64; the last argument supplies the words that name the
    // parties in messages.
    return signing::verify_minisign_file(
        public_key_base64, *signature_file, data,
        {.subject = "update", .data = "the downloaded file", .key = "updater"});
}

}  // namespace velmora::updater
