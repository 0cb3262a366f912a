#pragma once

#include <string>

#include "velmora/app/config.h"
#include "velmora/outcome.h"
#include "velmora/platform/process.h"

namespace velmora::game {

inline constexpr std::string_view kStartedText = "Jogo aberto com sucesso!";
inline constexpr std::string_view kNotFoundText =
    "O executável não foi encontrado nas pastas do jogo. Procuramos em 'system-en', 'system' e na raiz.";

struct StartSettings {
    // Linux only: the program that runs the Windows client (found through PATH), started as
    // runner, client path, login, token. Empty starts the client itself.
    std::string runner = std::string(velmora::config::kGameRunner);
    // nullptr: the operating system's spawner. Not owned.
    platform::ProcessSpawner* spawner = nullptr;
};

// Finds the game client (L2.exe) in "system-en", "system" or the game folder itself and starts it
// with `login` and `token` as its two arguments, in the client's own folder, without waiting for
// it. When Windows demands elevation the start is handed to PowerShell (see elevated_start.h).
// Returns the player-facing success or error text. Synchronous and stateless; any thread.
[[nodiscard]] velmora::Outcome start_game(const std::string& game_dir, const std::string& login,
                                          const std::string& token, const StartSettings& settings);

}  // namespace velmora::game
