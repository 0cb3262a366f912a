// The page call as the shell reads it from a script message, and the commands' argument decoding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/commands/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto call =
        velmora::commands::read_page_call(std::string_view(reinterpret_cast<const char*>(data), size));
    if (call) {
        (void)velmora::commands::decode_verify_arguments(call->args);
        (void)velmora::commands::decode_start_game_arguments(call->args);
        (void)call->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
