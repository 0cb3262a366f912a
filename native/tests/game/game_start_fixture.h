#pragma once

// What the game start tests share: a game folder in a private temporary folder, and a spawner that records
// what it is asked to start.

#include <gtest/gtest.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/game/game_start.h"
#include "velmora/platform/process.h"
#include "velmora/testing/temp_dir.h"

namespace velmora {

// Readable failure messages for outcomes (gtest looks the printer up by this name).
inline void PrintTo(const Outcome& outcome, std::ostream* out) {  // NOLINT(readability-identifier-naming)
    *out << (outcome.ok() ? "success(" : "failure(") << outcome.text() << ")";
}

namespace game::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// `folder` joined with a relative path written with "/", in the separator the launcher joins with.
inline std::string joined(const std::string& folder, std::string_view relative) {
    std::string path = folder + kSeparator;
    for (const char c : relative) {
        path += c == '/' ? kSeparator : c;
    }
    return path;
}

// A system failure with its code and the text the system would give.
inline Error system_error(int code, std::string text) {
    return {std::error_code(code, std::system_category()), std::move(text), {}};
}

// Records what it is asked to start and answers from a script of results (started by default).
class RecordingSpawner final : public platform::ProcessSpawner {
  public:
    std::vector<platform::ProcessRequest> requests;
    std::deque<std::expected<void, Error>> results;

    std::expected<void, Error> spawn(const platform::ProcessRequest& request) override {
        requests.push_back(request);
        if (results.empty()) {
            return {};
        }
        std::expected<void, Error> result = results.front();
        results.pop_front();
        return result;
    }
};

class GameStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::canonical(temp_.path());
        game_ = root_ / "Jogo L2";
        fs::create_directories(game_);
        record_ = root_ / "record.txt";
    }

    static void write_file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    Outcome start_with(RecordingSpawner& spawner, const std::string& game_dir,
                       const std::string& runner = "") {
        return start_game(game_dir, "jogador", "abc123", StartSettings{runner, &spawner});
    }

    velmora::testing::TempDir temp_;
    fs::path root_;
    fs::path game_;
    fs::path record_;
};

}  // namespace game::testing
}  // namespace velmora
