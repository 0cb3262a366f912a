#pragma once

// The patch run behind `verificar_e_atualizar_jogo`: bring a game folder in line with the manifest the
// patch server publishes for the game, reporting progress all along.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "velmora/outcome.h"

namespace velmora::patcher {

// The payload of the "patcher-progress" event.
struct PatchProgress {
    std::uint32_t percentage;
    std::string status_text;
    std::string file_text;
};

// {"percentage":5,"status_text":"...","file_text":"..."}, members in that order.
[[nodiscard]] std::string to_json(const PatchProgress&);

// Fire and forget: called on the run's own thread; an exception thrown by it is swallowed and never
// changes the run.
using ProgressSink = std::function<void(const PatchProgress&)>;

struct RunSettings {
    std::string server_base;  // "http://host:8080"; the patch root is server_base + "/patches/" + gameId
    std::chrono::milliseconds wait_limit{30000};  // every wait for the server
    // A transfer (the manifest's or a file's) that moves less than 1 KiB in this long fails.
    std::chrono::milliseconds min_rate_window{30000};
    long max_redirects = 10;
};

// One whole patch run, blocking the calling thread until it ends. The result is the summary
// ("Verificação concluída. N arquivo(s) atualizado(s).") or an error text.
[[nodiscard]] velmora::Outcome run_patch(const RunSettings&, const std::string& game_dir,
                                         const std::string& game_id, const ProgressSink& progress);

}  // namespace velmora::patcher
