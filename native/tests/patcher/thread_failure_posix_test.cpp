// A patch run on a system that refuses it new threads part way: every file the run could not put in place is
// counted, nothing half-written takes a target's place, the run ends with its failure text instead of
// hanging, and the next run puts everything right.
//
// This test program's own pthread_create stands before the C library's: while a test arms it, it refuses
// (EAGAIN, as the system does at its thread limit) every thread the run's own thread asks for.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "delta_support.h"
#include "patch_fixture.h"

namespace {

std::atomic<bool> refusing_threads{false};
std::atomic<pthread_t> refused_caller{};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto kRealCreate = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refusing_threads.load() && pthread_equal(pthread_self(), refused_caller.load()) != 0) {
        return EAGAIN;
    }
    return kRealCreate(thread, attributes, start, argument);
}

namespace velmora::patcher {
namespace {

using testing::Entry;
using testing::files_below;
using testing::index_of;
using testing::PatchServer;
using testing::random_content;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;

// Runs a patch on a thread of its own, whose new threads are refused from its first download event on.
Outcome run_refusing_threads_from_download(const RunSettings& settings, const std::string& game_dir) {
    std::promise<Outcome> outcome;
    std::thread runner([&] {
        refused_caller = pthread_self();
        const ProgressSink arm = [](const PatchProgress& progress) {
            if (progress.status_text.starts_with("Baixando")) {
                refusing_threads = true;
            }
        };
        outcome.set_value(run_patch(settings, game_dir, PatchServer::kGame, arm));
        refusing_threads = false;
    });
    auto result = outcome.get_future();
    const bool ended = result.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    if (!ended) {
        runner.detach();  // the run hangs: the test fails below rather than waiting for good
        ADD_FAILURE() << "the run did not end";
        return Outcome::failure("hung");
    }
    runner.join();
    return result.get();
}

TEST(ThreadRefusalTest, RunEndsCountingWhatItCouldNotPutInPlace) {
    const std::string old_archive = random_content(std::size_t{3} << 20, 41);
    std::string new_archive = old_archive;
    new_archive.replace(1000000, 5000, random_content(5000, 42));
    struct Case {
        const char* name;
        std::vector<Entry> published;
        std::vector<Entry> installed;
        bool with_index;
    };
    const std::vector<Case> cases = {
        // Small bodies, kept in memory until a commit thread writes them.
        {"commit",
         {{"a.txt", "alpha"}, {"system/b.ini", "beta"}, {"c.dat", "gamma"}},
         {{"a.txt", "old"}},
         false},
        // A large body, written by a thread of its own as it arrives.
        {"write behind", {{"big.bin", new_archive}}, {}, false},
        // A large file rebuilt from the chunks of its older version.
        {"rebuild", {{"big.bin", new_archive}}, {{"big.bin", old_archive}}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const auto game = dir.path() / "game";
        for (const Entry& entry : test.installed) {
            write_file(game / entry.path, entry.content);
        }
        PatchServer server;
        server.publish(test.published);
        if (test.with_index) {
            for (const Entry& entry : test.published) {
                server.serve_index(sha256_hex(entry.content), index_of(entry.content));
            }
        }
        RunSettings settings = server.settings();
        settings.wait_limit = std::chrono::seconds(30);

        const Outcome refused = run_refusing_threads_from_download(settings, game.string());
        const std::string count = std::to_string(test.published.size());
        EXPECT_EQ(!server.ranges().empty(), test.with_index) << "chunks are fetched by range when rebuilding";
        std::string failure_text = "Falha ao atualizar " + count;
        failure_text += " de " + count + " arquivo(s).";
        EXPECT_EQ(refused, Outcome::failure(failure_text));
        for (const Entry& entry : test.installed) {
            EXPECT_EQ(read_file(game / entry.path), entry.content) << entry.path << " was replaced";
        }
        for (const Entry& entry : test.published) {
            const bool installed =
                std::ranges::any_of(test.installed, [&](const Entry& old) { return old.path == entry.path; });
            if (!installed) {
                EXPECT_FALSE(std::filesystem::exists(game / entry.path)) << entry.path;
            }
        }

        // With threads again, the next run puts everything in place.
        EXPECT_EQ(run_patch(settings, game.string(), PatchServer::kGame, {}),
                  Outcome::success("Verificação concluída. " + count + " arquivo(s) atualizado(s)."));
        for (const Entry& entry : test.published) {
            EXPECT_EQ(read_file(game / entry.path), entry.content) << entry.path;
        }
        for (const std::string& name : files_below(game)) {
            EXPECT_FALSE(name.ends_with(".part")) << name << " left behind";
        }
    }
}

}  // namespace
}  // namespace velmora::patcher
