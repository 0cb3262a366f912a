#pragma once

// Where an entry of the manifest lives inside the game folder.

#include <filesystem>
#include <string_view>

namespace velmora::patcher {

// True when `entry_path` names a file inside the game folder: not absolute, no leading "/" or "\", no drive
// letter or other volume prefix ("C:", "\\server\share"), no ".." part, no NUL character, and a file name
// at its end (not "", ".", or a path ending in a separator or in a "." part, which name folders). On
// Windows also no part that has_windows_hazard() finds.
[[nodiscard]] bool is_plain_relative(std::string_view entry_path);

// True when a part of `entry_path` would not name the file it seems to on Windows: a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, with or without an extension), a part ending in a dot
// or a blank (Windows drops them, so "a." is "a"), or a part holding ":" (an alternate data stream).
[[nodiscard]] bool has_windows_hazard(std::string_view entry_path);

// The game folder itself, as the page gave it.
[[nodiscard]] std::filesystem::path game_folder(std::string_view game_dir);

// Whether two names are the same in any letter case (ASCII letters; the launcher's own file names are such).
[[nodiscard]] bool same_name_ignoring_case(std::string_view left, std::string_view right);

// The game folder joined with an entry path by the Windows rules: one separator between them unless the
// folder already ends with one, "/" and "\" both separating folders (on Linux both become "/").
[[nodiscard]] std::filesystem::path local_target(std::string_view game_dir, std::string_view entry_path);

// Whether anything already standing on the way from the game folder to `entry_path` (each folder, and the
// last part itself) is a symbolic link (or junction) that resolves outside the game folder. What does not
// exist yet is made by the run itself, as plain folders, and leads nowhere. On Windows every part is judged
// by where the system reaches through it, and a part that stands but cannot be followed leads out too.
[[nodiscard]] bool leads_out_of_folder(std::string_view game_dir, std::string_view entry_path);

}  // namespace velmora::patcher
