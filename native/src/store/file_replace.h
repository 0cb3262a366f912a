#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::store {

// Replaces `file` with `content` so that a crash or a full disk never leaves it half written: the
// text goes to a temporary file in the same folder, is flushed to disk and renamed over `file`.
// The folder must exist. A failure leaves `file` as it was, removes the temporary file and gives
// the system's error text.
// The file is private to the user: created 0600 on POSIX systems (the user's profile folder keeps it
// private on Windows).
[[nodiscard]] std::expected<void, std::string> replace_file_contents(const std::filesystem::path& file,
                                                                     std::string_view content);

// Removes the temporary files that replace_file_contents() calls cut short (by a kill or a crash) left
// beside `file`: "." + its name + ".tmp-" + anything, when older than `min_age`, so that a save under way
// in another launcher window is left alone.
void remove_orphaned_temporaries(const std::filesystem::path& file, std::chrono::seconds min_age);

// Narrows a folder the launcher made for its own data to its owner (0700 on POSIX systems; on Windows the
// user's profile folder already keeps it private). Failures are not reported: the files in it are private
// by themselves.
void make_folder_private(const std::filesystem::path& folder);

}  // namespace velmora::store
