// The minisign signature reader: the input is a signature file (it is base64-encoded here as the update
// manifest carries it) checked against a fixed key and fixed data; the first byte may instead send the
// input in as the public key file.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/updater/minisign.h"

namespace {

std::string base64(std::string_view text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// A key made by minisign for this harness only (its secret half was thrown away); the seed corpus holds its
// signature over kData.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key D55E985F5540E4B9\n"
    "RWS55EBVX5he1YxrlMRDnmktCXvp/kp2Q1fHf3zOHgkvYnOjR++rNca8\n";
constexpr std::string_view kData = "velmora installer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto bytes = std::as_bytes(std::span(kData.data(), kData.size()));
    if (!input.empty() && input.front() == 'K') {
        (void)velmora::updater::verify_minisign(base64(input.substr(1)), base64("untrusted comment: x\n"), bytes);
    } else {
        (void)velmora::updater::verify_minisign(base64(kPublicKeyFile), base64(input), bytes);
    }
    return 0;
}
