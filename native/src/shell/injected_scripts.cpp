/*
 * Loads the injected scripts from the embedded shell_scripts() table and writes the configuration
 * and the channel script into two slots of the first one. A failure at any step returns an error
 * text in place of the list, so the caller never gets a partial set.
 */
#include "injected_scripts.h"

#include "embedded.h"
#include "velmora/shell/asset_handler.h"

namespace velmora::shell {

namespace {

constexpr std::string_view kConfigSlot = "__VELMORA_CONFIG__";
constexpr std::string_view kChannelSlot = "__VELMORA_CHANNEL__";

std::expected<std::string, std::string> script(std::string_view name) {
    AssetReply found = serve_asset(shell_scripts(), name);
    // A reply whose key differs from the name asked for counts as missing too, so another asset's
    // text is never injected in its place.
    if (!found.found || found.key != name) {
        return std::unexpected("script missing from the build: " + std::string(name));
    }
    return std::move(found.body);
}

// Replaces the first occurrence only; false, with the text unchanged, when the slot is absent.
bool fill(std::string& text, std::string_view slot, std::string_view value) {
    const std::size_t at = text.find(slot);
    if (at == std::string::npos) {
        return false;
    }
    text.replace(at, slot.size(), value);
    return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> injected_scripts(std::string_view channel_script,
                                                                      const nlohmann::json& page_config) {
    std::vector<std::string> scripts;
    for (const std::string_view name :
         {"/bridge.js", "/link_handler.js", "/dialog_overrides.js", "/drag_region.js"}) {
        auto text = script(name);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        scripts.push_back(std::move(*text));
    }
    const auto channel = script(channel_script);
    if (!channel) {
        return std::unexpected(channel.error());
    }
    if (!fill(scripts.front(), kConfigSlot, page_config.dump(-1, ' ', true)) ||
        !fill(scripts.front(), kChannelSlot, *channel)) {
        return std::unexpected(std::string("the bridge script lacks a slot"));
    }
    return scripts;
}

}  // namespace velmora::shell
