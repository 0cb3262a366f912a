#include "velmora/patcher/partial_file.h"

#include <algorithm>
#include <span>
#include <system_error>

#include "sha256.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameDigits = 32;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string partial_name(const ServerFile& entry) {
    // The path and the content it stands for, kept apart by a byte that neither may hold.
    std::string key = entry.path;
    key += '\0';
    key += entry.hash ? "sha256:" + *entry.hash : "size:" + std::to_string(entry.size);
    Sha256 hash;
    hash.update(std::as_bytes(std::span(key)));
    const std::string digest = hash.hex_digest().value_or(std::string(kNameDigits, '0'));
    std::string name(kPartialPrefix);
    name += std::string_view(digest).substr(0, kNameDigits);
    return name + std::string(kPartialSuffix);
}

bool is_partial_name(std::string_view file_name) {
    if (file_name.size() != kPartialPrefix.size() + kNameDigits + kPartialSuffix.size() ||
        !file_name.starts_with(kPartialPrefix) || !file_name.ends_with(kPartialSuffix)) {
        return false;
    }
    const std::string_view digits = file_name.substr(kPartialPrefix.size(), kNameDigits);
    return std::ranges::all_of(digits, is_hex_digit);
}

void remove_stale_partials(const std::set<fs::path>& folders, const std::set<std::string>& wanted) {
    const auto oldest_kept = fs::file_time_type::clock::now() - kPartialMaxAge;
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!is_partial_name(name)) {
                continue;
            }
            std::error_code ignored;
            const auto status = it->symlink_status(ignored);
            if (ignored || !fs::is_regular_file(status)) {
                continue;  // only ever a file this engine made
            }
            const auto written = it->last_write_time(ignored);
            if (!wanted.contains(name) || (!ignored && written < oldest_kept)) {
                fs::remove(it->path(), ignored);
            }
        }
    }
}

}  // namespace velmora::patcher
