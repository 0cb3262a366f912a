#include "velmora/patcher/local_path.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "velmora/platform/file.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The name before its first dot, without the blanks Windows ignores there, names a device.
bool is_device_name(std::string_view part) {
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    std::string name;
    for (const char c : base) {
        name += upper(c);
    }
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") {
        return true;
    }
    return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
           name[3] <= '9';
}

bool is_hazardous_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") {
        return false;  // not names: the general rules judge them
    }
    return part.back() == '.' || part.back() == ' ' || part.find(':') != std::string_view::npos ||
           is_device_name(part);
}

}  // namespace

bool is_plain_relative(std::string_view entry_path) {
    // A file path ends in a file name: not "", and no last part that is empty ("dir/") or "." (".", "dir/.").
    const auto last_separator = entry_path.find_last_of("/\\");
    const auto last_part =
        last_separator == std::string_view::npos ? entry_path : entry_path.substr(last_separator + 1);
    if (last_part.empty() || last_part == ".") {
        return false;
    }
    if (is_separator(entry_path.front())) {
        return false;  // rooted, and also every network share or device path ("\\server\share", "\\?\")
    }
    if (entry_path.size() >= 2 && entry_path[1] == ':' &&
        ((entry_path[0] >= 'a' && entry_path[0] <= 'z') || (entry_path[0] >= 'A' && entry_path[0] <= 'Z'))) {
        return false;  // a drive letter, with or without a separator after it
    }
    if (entry_path.find('\0') != std::string_view::npos) {
        return false;  // the system would cut the name short there and reach another file
    }
#ifdef _WIN32
    if (has_windows_hazard(entry_path)) {
        return false;  // a device, a name Windows shortens, or an alternate data stream
    }
#endif
    std::size_t start = 0;
    for (;;) {
        const auto end = entry_path.find_first_of("/\\", start);
        if (entry_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) ==
            "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool has_windows_hazard(std::string_view entry_path) {
    std::size_t start = 0;
    for (;;) {
        const auto end = entry_path.find_first_of("/\\", start);
        if (is_hazardous_part(entry_path.substr(start, end == std::string_view::npos ? end : end - start))) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
}

std::filesystem::path game_folder(std::string_view game_dir) {
    return platform::path_from_utf8(game_dir);
}

std::filesystem::path local_target(std::string_view game_dir, std::string_view entry_path) {
#ifdef _WIN32
    constexpr char kSeparator = '\\';
#else
    constexpr char kSeparator = '/';
#endif
    std::string joined(game_dir);
    if (!joined.empty() && !is_separator(joined.back())) {
        joined += kSeparator;
    }
    for (char c : entry_path) {
        joined += is_separator(c) ? kSeparator : c;
    }
    return game_folder(joined);
}

namespace {

// Whether `path` (absolute, lexically normal) is `root` or below it.
bool is_within(const fs::path& root, const fs::path& path) {
    return std::ranges::mismatch(root.begin(), root.end(), path.begin(), path.end()).in1 == root.end();
}

// Where the game folder itself leads; nothing when it cannot be reached.
std::optional<fs::path> resolved_root(const fs::path& folder) {
    std::error_code error;
#ifdef _WIN32
    auto root = platform::resolved_path(folder, error);
#else
    std::optional<fs::path> root = fs::canonical(folder, error);
#endif
    return error ? std::nullopt : root;
}

// What the walk from the game folder learns at one part of an entry's path.
enum class Step { leads_out, ends, goes_on };

Step step_at(const fs::path& root, const fs::path& walk) {
    std::error_code error;
#ifdef _WIN32
    // Every part is judged by where the system reaches through it: std::filesystem sees no links or
    // junctions here.
    const auto reached = platform::resolved_path(walk, error);
    if (error) {
        return Step::leads_out;  // something stands there that cannot be followed
    }
    if (!reached) {
        return Step::ends;
    }
    return is_within(root, *reached) ? Step::goes_on : Step::leads_out;
#else
    const auto status = fs::symlink_status(walk, error);
    if (error || !fs::exists(status)) {
        return Step::ends;
    }
    if (fs::is_symlink(status)) {
        const fs::path link = fs::read_symlink(walk, error);
        const fs::path resolved =
            fs::weakly_canonical(link.is_absolute() ? link : walk.parent_path() / link, error);
        if (error || !is_within(root, resolved)) {
            return Step::leads_out;
        }
    }
    return Step::goes_on;
#endif
}

}  // namespace

bool leads_out_of_folder(std::string_view game_dir, std::string_view entry_path) {
    const fs::path folder = game_dir.empty() ? fs::path(".") : game_folder(game_dir);
    const auto root = resolved_root(folder);
    if (!root) {
        return true;
    }
    fs::path walk = folder;
    std::size_t start = 0;
    for (;;) {
        const auto end = entry_path.find_first_of("/\\", start);
        const auto part = entry_path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty()) {
            if (end == std::string_view::npos) {
                return false;
            }
            start = end + 1;
            continue;  // a doubled separator
        }
        walk /= game_folder(part);
        const Step step = step_at(*root, walk);
        if (step != Step::goes_on) {
            return step == Step::leads_out;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
}

bool same_name_ignoring_case(std::string_view left, std::string_view right) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(),
                                                     [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace velmora::patcher
