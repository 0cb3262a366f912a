#include "velmora/game/game_start.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "velmora/game/elevated_start.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::game {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

struct Candidate {
    std::string_view folder;  // relative to the game folder; empty for the game folder itself
    std::string_view file;
};

// Searched in this order; the first one that exists is started.
constexpr std::array<Candidate, 6> kCandidates = {{
    {"system-en", "L2.exe"},
    {"system-en", "l2.exe"},
    {"system", "L2.exe"},
    {"system", "l2.exe"},
    {"", "L2.exe"},
    {"", "l2.exe"},
}};

// The folder is used as the player gave it: a separator is added only when it does not already
// end in one. Game folders are Windows paths, so "\" counts as a separator on every platform.
std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        path += kSeparator;
    }
    path += name;
    return path;
}

// A metadata query that follows links; a folder counts as well as a file.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::status(platform::path_from_utf8(path), error).type() !=
               std::filesystem::file_type::not_found &&
           !error;
}

struct LaunchTarget {
    std::string executable;
    std::string working_dir;
};

std::optional<LaunchTarget> find_client(const std::string& game_dir) {
    for (const Candidate& candidate : kCandidates) {
        std::string working_dir = candidate.folder.empty() ? game_dir : join(game_dir, candidate.folder);
        std::string executable = join(working_dir, candidate.file);
        if (exists(executable)) {
            return LaunchTarget{std::move(executable), std::move(working_dir)};
        }
    }
    return std::nullopt;
}

platform::ProcessRequest client_request(const LaunchTarget& target, const std::string& login,
                                        const std::string& token,
                                        [[maybe_unused]] const std::string& runner) {
    platform::ProcessRequest request;
    request.working_dir = target.working_dir;
#ifndef _WIN32
    if (!runner.empty()) {
        // The runner starts in the client's folder, so a relative client path is made absolute
        // against the launcher's own folder, where it was found.
        std::error_code error;
        std::filesystem::path executable = std::filesystem::absolute(target.executable, error);
        request.program = runner;
        request.search_path = true;
        request.arguments = {error ? target.executable : executable.string(), login, token};
        return request;
    }
#endif
    request.program = target.executable;
    request.arguments = {login, token};
    return request;
}

}  // namespace

velmora::Outcome start_game(const std::string& game_dir, const std::string& login, const std::string& token,
                            const StartSettings& settings) {
    const std::optional<LaunchTarget> target = find_client(game_dir);
    if (!target) {
        return velmora::Outcome::failure(std::string(kNotFoundText));
    }

    platform::SystemProcessSpawner system_spawner;
    platform::ProcessSpawner& spawner = settings.spawner != nullptr ? *settings.spawner : system_spawner;

    const auto started = spawner.spawn(client_request(*target, login, token, settings.runner));
    if (started) {
        return velmora::Outcome::success(std::string(kStartedText));
    }
    const velmora::Error& failure = started.error();
    if (failure.code == std::error_code(kElevationRequiredError, std::system_category())) {
        return start_elevated(spawner, target->executable, target->working_dir, login, token);
    }
    const std::string code = failure.code ? std::to_string(failure.code.value()) : "nenhum";
    return velmora::Outcome::failure("Erro ao executar L2.exe: " + failure.text + " (Código: " + code + ")");
}

}  // namespace velmora::game
