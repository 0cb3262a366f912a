// The URL reader that turns patch addresses into what the server sees: any text gives a URL or nothing, and
// what it gives reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/net/url_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto url = velmora::net::read_http_url(std::string_view(reinterpret_cast<const char*>(data), size));
    if (url) {
        const auto again = velmora::net::read_http_url(*url);
        if (!again || *again != *url) {
            __builtin_trap();  // a serialised URL must be stable
        }
    }
    return 0;
}
