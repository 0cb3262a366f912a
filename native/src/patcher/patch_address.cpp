/*
 * Joins a game's download addresses from their parts exactly as given: nothing is escaped, and a
 * base that ends in "/" gives "//patches/".
 */
#include "velmora/patcher/patch_address.h"

namespace velmora::patcher {

std::string patch_root(std::string_view server_base, std::string_view game_id) {
    return std::string(server_base) + "/patches/" + std::string(game_id);
}

std::string manifest_address(std::string_view root) {
    return std::string(root) + "/manifest.json";
}

std::string file_address(std::string_view root, std::string_view entry_path) {
    return std::string(root) + "/files/" + std::string(entry_path);
}

}  // namespace velmora::patcher
