#pragma once

#include <string>
#include <string_view>

#include "velmora/outcome.h"
#include "velmora/platform/process.h"

namespace velmora::game {

inline constexpr std::string_view kElevationRequestedText = "Solicitando permissão de Administrador...";

// The Windows error that CreateProcess gives for a program whose manifest demands administrator rights.
inline constexpr int kElevationRequiredError = 740;

// A PowerShell single-quoted string literal holding `value` unchanged: every quote that would end
// the literal (the ASCII one and the typographic U+2018 to U+201B, which PowerShell also accepts)
// is doubled.
[[nodiscard]] std::string powershell_literal(std::string_view value);

// The PowerShell command that asks Windows to start the client elevated:
//   Start-Process -FilePath '<exe>' -ArgumentList '<login>','<token>' -WorkingDirectory '<dir>' -Verb RunAs
// Start-Process joins the list items with blanks into the client's command line without quoting
// them, so each item is the value already in the standard Windows quoting.
[[nodiscard]] std::string elevated_start_command(std::string_view executable, std::string_view working_dir,
                                                 std::string_view login, std::string_view token);

// Starts "powershell" (found by name) with -NoProfile -ExecutionPolicy Bypass -Command and the
// command above, without waiting for it. Success once PowerShell exists; the player's answer to
// the elevation prompt is never seen.
[[nodiscard]] velmora::Outcome start_elevated(platform::ProcessSpawner& spawner,
                                              const std::string& executable, const std::string& working_dir,
                                              const std::string& login, const std::string& token);

}  // namespace velmora::game
