/*
 * Names partly downloaded files, keeps a small record beside each and clears away those no longer
 * needed. The record holds the boot in which it was written and how many bytes were synced by
 * then; trusted_partial_length uses both to decide how much of a file can be kept. partial_name
 * derives the name from the manifest entry, and is_partial_name recognises that pattern so that
 * remove_stale_partials leaves other files alone.
 */
#include "velmora/patcher/partial_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>

#include "replace_beside.h"
#include "sha256.h"
#include "velmora/platform/boot.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

// Half of a SHA-256 digest's 64 hex digits. partial_name and is_partial_name must agree on it.
constexpr std::size_t kNameDigits = 32;

constexpr std::string_view kRecordFormat = "velmora-partial-1";
// A record is a line of a few dozen bytes; anything longer is not one.
constexpr std::uintmax_t kMaxRecordBytes = 512;

// Uppercase digits do not pass, so the digest in a partial's name has to be lowercase.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::optional<PartialRecord> read_partial_record(const fs::path& partial) {
    const fs::path path = partial_record_path(partial);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error))) {
        return std::nullopt;  // only ever a file this engine made
    }
    const auto size = fs::file_size(path, error);
    if (error || size > kMaxRecordBytes) {
        return std::nullopt;
    }
    platform::File file = platform::File::open_for_reading(path, error);
    std::string text(static_cast<std::size_t>(size), '\0');
    const auto count =
        file.is_open() ? file.read(std::as_writable_bytes(std::span(text)), error) : std::nullopt;
    // A short read, for instance because the file shrank after its size was taken, counts as no
    // record.
    if (!count || *count != text.size()) {
        return std::nullopt;
    }
    // Exactly as written: "FORMAT BOOT SYNCED\n".
    std::istringstream fields(text);
    std::string format;
    std::string synced;
    PartialRecord record;
    // All three fields must be there and nothing but whitespace may follow.
    if (!(fields >> format >> record.boot >> synced) || format != kRecordFormat ||
        !(fields >> std::ws).eof()) {
        return std::nullopt;
    }
    const auto [end, parse_error] =
        std::from_chars(synced.data(), synced.data() + synced.size(), record.synced);
    // The number must fill its whole field: "12x" stops early, and a value too large for the type
    // sets an error.
    if (parse_error != std::errc() || end != synced.data() + synced.size()) {
        return std::nullopt;
    }
    return record;
}

fs::path partial_record_path(const fs::path& partial) {
    fs::path path = partial;
    path += std::string(kRecordSuffix);
    return path;
}

bool write_partial_record(const fs::path& partial, const PartialRecord& record, bool flush) {
    // An empty boot is written as "-", because an empty field would vanish between the spaces and
    // the reader would take the number for the boot.
    const std::string text = std::string(kRecordFormat) + " " + (record.boot.empty() ? "-" : record.boot) +
                             " " + std::to_string(record.synced) + "\n";
    std::error_code error;
    return replace_beside(
        partial_record_path(partial), flush,
        [&text](platform::File& file, std::error_code& write_error) {
            return file.write_all(std::as_bytes(std::span(text)), write_error);
        },
        error);
}

// Within the same boot, written data survives in the system's cache even if the process ended, so
// the full size counts. After a restart only the synced part does: with size 1000 and 600 synced,
// the result is 600. Without a record it is 0, and an unknown boot is treated as a different one.
std::uint64_t trusted_partial_length(const fs::path& partial, std::uint64_t size) {
    const auto record = read_partial_record(partial);
    if (!record) {
        return 0;
    }
    const std::string boot = platform::boot_identity();
    return !boot.empty() && record->boot == boot ? size : std::min(size, record->synced);
}

// Errors are ignored. If only the record stays behind, remove_stale_partials deletes it later as
// one without its file.
void remove_partial(const fs::path& partial) {
    std::error_code error;
    fs::remove(partial, error);
    fs::remove(partial_record_path(partial), error);
}

std::string partial_name(const ServerFile& entry) {
    // The path and the content it stands for, kept apart by a byte that neither may hold.
    std::string key = entry.path;
    key += '\0';
    // A changed hash gives a new name, so bytes of the old content are not continued as the new.
    // Without a hash, only the size tells versions apart.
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

// Looks at the folders themselves, not at their subfolders. A folder that cannot be read is passed
// over and the others are still handled.
void remove_stale_partials(const std::set<fs::path>& folders, const std::set<std::string>& wanted) {
    const auto oldest_kept = fs::file_time_type::clock::now() - kPartialMaxAge;
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::string name = it->path().filename().string();
            // A record's own name, or that of one cut off while it was written (never needed again).
            const bool cut_off_record = name.ends_with(kReplacementSuffix);
            if (cut_off_record) {
                // The suffixes come off from the end inwards, leaving the partial's own name to
                // compare with `wanted`, for a record as well.
                name.resize(name.size() - kReplacementSuffix.size());
            }
            const bool is_record = name.ends_with(kRecordSuffix);
            if (is_record) {
                name.resize(name.size() - kRecordSuffix.size());
            }
            // A replacement suffix on anything but a record does not fit the pattern, so that file
            // is left alone.
            if (!is_partial_name(name) || (cut_off_record && !is_record)) {
                continue;
            }
            std::error_code ignored;
            const auto status = it->symlink_status(ignored);
            if (ignored || !fs::is_regular_file(status)) {
                continue;  // only ever a file this engine made
            }
            const auto written = it->last_write_time(ignored);
            // Being wanted does not save a file that is too old, a cut-off record or a record
            // whose partial is gone. If the time cannot be read, age does not count against the
            // file.
            if (!wanted.contains(name) || (!ignored && written < oldest_kept) || cut_off_record ||
                (is_record && !fs::exists(folder / name, ignored))) {
                fs::remove(it->path(), ignored);
            }
        }
    }
}

}  // namespace velmora::patcher
