#pragma once

// What a page call carries, read from outside text: the call itself, and the arguments of the native commands
// decoded into their fields, or the rejection text the page sees.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::commands {

// One page call: {"cmd": "<command>", "args": {...}}.
struct PageCall {
    std::string command;
    nlohmann::json args;  // an empty object when the call gives none
};

// Reads a page call from the text of the script message. Empty when the text is not JSON, is nested deeper
// than kMaxJsonDepth (velmora/json_depth.h), or is not an object with a string `cmd`. Never throws a JSON
// failure.
[[nodiscard]] std::optional<PageCall> read_page_call(std::string_view text);

struct VerifyArguments {
    std::string game_dir;
    std::string game_id;
    // `quickCheck`: true for the page's automatic check after a game's selection (files whose recorded
    // stamp still holds are not read again); absent or false for the player's own verify.
    bool quick_check = false;
};

struct StartGameArguments {
    std::string game_dir;
    std::string login;
    std::string token;
};

// `gameDir` and `gameId` of verificar_e_atualizar_jogo, or the text the page's promise is rejected with.
[[nodiscard]] std::expected<VerifyArguments, std::string> decode_verify_arguments(const nlohmann::json& args);
// `gameDir`, `l2Login` and `l2Token` of executar_jogo, or the rejection text.
[[nodiscard]] std::expected<StartGameArguments, std::string> decode_start_game_arguments(
    const nlohmann::json& args);

// `bytesPerSecond` of definir_limite_download (a whole number, 0 for no limit), or the rejection text.
[[nodiscard]] std::expected<std::uint64_t, std::string> decode_speed_limit_arguments(
    const nlohmann::json& args);

// The text the page sees for an argument that is missing or not a string, e.g.
// "invalid args `l2Token` for command `executar_jogo`: command executar_jogo missing required key l2Token".
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view argument,
                                            std::string_view description);

}  // namespace velmora::commands
