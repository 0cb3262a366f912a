/*
 * Turns the text of a page call into a command name with its arguments, and the arguments of three
 * native commands into typed values. read_page_call() comes first and checks only the outer shape;
 * the decoders then look up each key and check its type. The first argument that fails decides the
 * rejection text, and invalid_args_text() gives all these texts the same form.
 */
#include "velmora/commands/arguments.h"

#include <cmath>
#include <sstream>

#include "velmora/json_depth.h"

namespace velmora::commands {

namespace {

using nlohmann::json;

// These names go into the rejection texts only. They must stay equal to the names the dispatcher
// routes, or the page would see an error about a different command.
constexpr std::string_view kVerifyAndUpdate = "verificar_e_atualizar_jogo";
constexpr std::string_view kStartGame = "executar_jogo";
constexpr std::string_view kSetSpeedLimit = "definir_limite_download";

// Whole values keep a ".0" so that the text still reads as a float: 3.0 gives "3.0", not "3".
// Below 1e16 a whole number has at most 16 digits, so precision 17 prints it without an exponent.
// Other values use the JSON library's own form, such as "2.5".
std::string format_float(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
        std::ostringstream out;
        out.precision(17);
        out << value << ".0";
        return out.str();
    }
    return json(value).dump();
}

// How the JSON reader names a value of the wrong type.
std::string unexpected_type(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case json::value_t::string:
            return "string " + value.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// Decodes the named string argument, or gives the rejection text for it.
std::optional<std::string> string_argument(std::string_view command, const json& args, const char* name,
                                           std::string& error) {
    // The object check comes first, because at() below throws for any other JSON type.
    if (!args.is_object() || !args.contains(name)) {
        error = invalid_args_text(command, name,
                                  "command " + std::string(command) + " missing required key " + name);
        return std::nullopt;
    }
    const json& value = args.at(name);
    // There is no conversion: a `gameDir` of 5 is refused with "invalid type: integer `5`,
    // expected a string", and null is refused as well.
    if (!value.is_string()) {
        error = invalid_args_text(command, name,
                                  "invalid type: " + unexpected_type(value) + ", expected a string");
        return std::nullopt;
    }
    return value.get<std::string>();
}

}  // namespace

std::optional<PageCall> read_page_call(std::string_view text) {
    // Checked on the raw text, before the parser builds a value from it.
    if (nests_deeper_than(text)) {
        return std::nullopt;
    }
    json call = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error yields a discarded value, which is not an object either,
    // so this one test covers bad text and a wrong outer type.
    if (!call.is_object()) {
        return std::nullopt;
    }
    const auto command = call.find("cmd");
    if (command == call.end() || !command->is_string()) {
        return std::nullopt;
    }
    const auto args = call.find("args");
    // `args` is passed on whatever its type: an explicit null stays null, and only an absent key
    // becomes an empty object. The decoders therefore have to check for an object themselves.
    return PageCall{command->get<std::string>(), args != call.end() ? std::move(*args) : json::object()};
}

std::expected<VerifyArguments, std::string> decode_verify_arguments(const json& args) {
    std::string error;
    auto game_dir = string_argument(kVerifyAndUpdate, args, "gameDir", error);
    // Looked up only if `gameDir` was good, so `error` keeps the first failure. An empty `game_id`
    // then stands for a failure of either argument.
    auto game_id = game_dir ? string_argument(kVerifyAndUpdate, args, "gameId", error) : std::nullopt;
    if (!game_id) {
        return std::unexpected(std::move(error));
    }
    // `args` is known to be an object here, since both lookups succeeded. A `quickCheck` of
    // another type, such as 1 or "true", counts as false and is not rejected.
    const auto quick = args.find("quickCheck");
    return VerifyArguments{std::move(*game_dir), std::move(*game_id),
                           quick != args.end() && quick->is_boolean() && quick->get<bool>()};
}

std::expected<StartGameArguments, std::string> decode_start_game_arguments(const json& args) {
    std::string error;
    auto game_dir = string_argument(kStartGame, args, "gameDir", error);
    // Each lookup depends on the one before, so testing `token` covers all three. If `l2Login` is
    // missing, `l2Token` is not looked at and the text names `l2Login`.
    auto login = game_dir ? string_argument(kStartGame, args, "l2Login", error) : std::nullopt;
    auto token = login ? string_argument(kStartGame, args, "l2Token", error) : std::nullopt;
    if (!token) {
        return std::unexpected(std::move(error));
    }
    return StartGameArguments{std::move(*game_dir), std::move(*login), std::move(*token)};
}

std::expected<std::uint64_t, std::string> decode_speed_limit_arguments(const json& args) {
    constexpr const char* kName = "bytesPerSecond";
    if (!args.is_object() || !args.contains(kName)) {
        return std::unexpected(
            invalid_args_text(kSetSpeedLimit, kName,
                              "command " + std::string(kSetSpeedLimit) + " missing required key " + kName));
    }
    const json& value = args.at(kName);
    // is_number_integer() holds for signed and unsigned storage, so the sign needs its own test: 0
    // and 500000 pass, -1 and 1.5 do not. A whole number too large for 64 bits is parsed as a
    // float and refused here too.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
        // A negative or fractional number, or another type: the page sends whole bytes per second.
        return std::unexpected(invalid_args_text(
            kSetSpeedLimit, kName, "invalid type: " + unexpected_type(value) + ", expected u64"));
    }
    return value.get<std::uint64_t>();
}

std::string invalid_args_text(std::string_view command, std::string_view argument,
                              std::string_view description) {
    std::string text = "invalid args `";
    text.append(argument).append("` for command `").append(command).append("`: ").append(description);
    return text;
}

}  // namespace velmora::commands
