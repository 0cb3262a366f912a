// Mirrors: the list beside the manifest and what it may name, the choice of host, and patch runs over real
// HTTP servers where a mirror is killed, drips or serves wrong bytes.

#include "velmora/patcher/mirror_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delta_support.h"
#include "patch_fixture.h"
#include "test_http_server.h"
#include "velmora/outcome.h"
#include "velmora/patcher/patch_run.h"

namespace velmora::patcher {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::PatchServer;
using testing::read_file;
using testing::TempDir;
using Clock = MirrorPool::Clock;
using Strings = std::vector<std::string>;

TEST(MirrorListTest, TakesOriginsOnlyAndRefusesTheWholeListAtTheFirstFault) {
    const std::string base = "http://127.0.0.1:8080";
    const auto list = [](const std::string& mirrors) {
        return R"({"version":1,"mirrors":[)" + mirrors + "]}";
    };
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += (i > 0 ? ",\"http://m" : "\"http://m") + std::to_string(i) + ".example\"";
    }
    struct Case {
        const char* name;
        std::string body;
        std::string server_base;
        std::optional<Strings> origins;  // std::nullopt: refused
    };
    const std::vector<Case> cases = {
        {"origins serialised", list(R"("http://Mirror.Example:8081/", "https://cdn.example:443")"), base,
         Strings{"http://mirror.example:8081", "https://cdn.example"}},
        {"other members passed over", R"({"version":1,"note":{"a":[1]},"mirrors":["http://m.example"]})",
         base, Strings{"http://m.example"}},
        {"duplicates and the main host dropped",
         list(R"("http://m.example", "http://m.example/", "http://127.0.0.1:8080/")"), base,
         Strings{"http://m.example"}},
        {"empty list", list(""), base, Strings{}},
        {"https under https", list(R"("https://m.example")"), "https://patch.example",
         Strings{"https://m.example"}},
        {"http under https", list(R"("https://m.example", "http://n.example")"), "https://patch.example",
         std::nullopt},
        {"another scheme", list(R"("ftp://m.example")"), base, std::nullopt},
        {"a file", list(R"("file:///etc/passwd")"), base, std::nullopt},
        {"credentials", list(R"("http://user:secret@m.example")"), base, std::nullopt},
        {"a path", list(R"("http://m.example/elsewhere")"), base, std::nullopt},
        {"a path through a backslash", list(R"("http://m.example\\elsewhere")"), base, std::nullopt},
        {"a query", list(R"("http://m.example/?a=1")"), base, std::nullopt},
        {"a fragment", list(R"("http://m.example#a")"), base, std::nullopt},
        {"not an address", list(R"("m.example")"), base, std::nullopt},
        {"not a string", list("42"), base, std::nullopt},
        {"too many", list(seventeen), base, std::nullopt},
        {"another version", R"({"version":2,"mirrors":[]})", base, std::nullopt},
        {"version as text", R"({"version":"1","mirrors":[]})", base, std::nullopt},
        {"no version", R"({"mirrors":[]})", base, std::nullopt},
        {"mirrors not an array", R"({"version":1,"mirrors":"http://m.example"})", base, std::nullopt},
        {"not JSON", "<html>mirrors</html>", base, std::nullopt},
        {"an array", "[]", base, std::nullopt},
        {"too deep", std::string(100, '[') + std::string(100, ']'), base, std::nullopt},
        {"too large", list("\"http://m.example\"" + std::string(kMaxMirrorListBytes, ' ')), base,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_mirror_list(c.body, c.server_base);
        ASSERT_EQ(read.has_value(), c.origins.has_value()) << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(*read, *c.origins);
        } else {
            EXPECT_TRUE(read.error().starts_with("mirror list refused: ")) << read.error();
        }
    }
}

TEST(MirrorPoolTest, AMirrorsAddressIsTheMainAddressWithItsOrigin) {
    const MirrorPool pool("http://127.0.0.1:8080", {"https://cdn.example:8443"});
    const std::string file = "http://127.0.0.1:8080/patches/lineage2_h5/files/system\\a b.txt";
    EXPECT_EQ(pool.address(MirrorPool::kMainHost, file), file);
    EXPECT_EQ(pool.address(1, file), "https://cdn.example:8443/patches/lineage2_h5/files/system\\a b.txt");
}

TEST(MirrorPoolTest, TriesEveryHostFirstThenPrefersWhatANewTransferCanExpect) {
    MirrorPool pool("http://main.example", {"http://a.example", "http://b.example"});
    const auto start = Clock::now();
    const MirrorPool::HostSet none;
    // Not yet measured: each host in turn, the least loaded first.
    for (std::size_t host = 0; host < 3; ++host) {
        ASSERT_EQ(pool.choose(none, start), host);
        pool.started(host, start);
    }
    // Two seconds of transfers: main 100 KB/s, a 4 MB/s, b 1 MB/s.
    pool.delivered(0, 200'000, start + 500ms);
    pool.delivered(1, 8'000'000, start + 500ms);
    pool.delivered(2, 2'000'000, start + 500ms);
    const auto later = start + 2s;
    EXPECT_EQ(pool.choose(none, later), 1u);
    EXPECT_NEAR(pool.rate(1).value_or(0), 4e6, 1e3);
    // a shared by eight transfers (444 KB/s each with one more) leaves b (500 KB/s) the better place.
    for (int i = 0; i < 7; ++i) {
        pool.started(1, later);
    }
    EXPECT_EQ(pool.choose(none, later), 2u);
    // A piece that failed on b and a goes to main.
    MirrorPool::HostSet tried;
    tried.set(1).set(2);
    EXPECT_EQ(pool.choose(tried, later), 0u);
    // A host whose transfers stop moving falls behind within seconds: a stalls while b goes on.
    for (int second = 1; second <= 4; ++second) {
        const auto now = later + std::chrono::seconds(second);
        pool.delivered(2, 1'000'000, now - 500ms);
        pool.delivered(1, 0, now);
        pool.delivered(2, 0, now);
    }
    EXPECT_LT(pool.rate(1).value_or(1e9), pool.rate(2).value_or(0));
}

TEST(MirrorPoolTest, LeavesAHostAfterThreeFailuresAndKeepsTheMainHostAsTheLastResort) {
    MirrorPool pool("http://main.example", {"http://a.example"});
    const MirrorPool::HostSet none;
    MirrorPool::HostSet main_tried;
    main_tried.set(MirrorPool::kMainHost);
    for (unsigned failure = 0; failure < MirrorPool::kFailuresToDrop; ++failure) {
        EXPECT_FALSE(pool.dropped(1));
        pool.started(1);
        pool.ended(1, MirrorPool::Verdict::failed);
    }
    EXPECT_TRUE(pool.dropped(1));
    EXPECT_EQ(pool.choose(main_tried), std::nullopt);
    // Failures that are not the host's own count for nothing.
    for (int i = 0; i < 5; ++i) {
        pool.started(0);
        pool.ended(0, MirrorPool::Verdict::stopped);
    }
    EXPECT_FALSE(pool.dropped(0));
    for (unsigned failure = 0; failure < MirrorPool::kFailuresToDrop; ++failure) {
        pool.started(0);
        pool.ended(0, MirrorPool::Verdict::failed);
    }
    // Every host left: the main host serves still, once per piece, as a run without mirrors would.
    EXPECT_EQ(pool.choose(none), MirrorPool::kMainHost);
    EXPECT_EQ(pool.choose(main_tried), std::nullopt);
}

// A mirror: serves the patch tree's files (only those) under the main host's paths, ranges included, and
// misbehaves as asked.
class MirrorHost {
  public:
    enum class Behaviour {
        good,
        drip,     // a few bytes now and then, far below the stall rate
        corrupt,  // the right length, wrong bytes
        cut,      // the first request: half of what was asked, then nothing until the host is stopped
    };

    MirrorHost(const std::vector<Entry>& entries, Behaviour behaviour) : behaviour_(behaviour) {
        for (const Entry& entry : entries) {
            files_[entry.path] = entry.content;
        }
        const std::string files = std::string("/patches/") + PatchServer::kGame + "/files/";
        http_.server().Get(".*", [this, files](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(req.target);
                ranges_.push_back(req.get_header_value("Range"));
            }
            const auto file =
                req.path.starts_with(files) ? files_.find(req.path.substr(files.size())) : files_.end();
            if (file == files_.end()) {
                res.status = 404;
                return;
            }
            const bool cut = behaviour_ == Behaviour::cut && !cut_taken_.exchange(true);
            res.set_content_provider(file->second.size(), "application/octet-stream",
                                     [this, content = file->second, cut](
                                         std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return provide(content, offset, length, cut, sink);
                                     });
        });
    }

    [[nodiscard]] std::string origin() const { return http_.base(); }
    [[nodiscard]] Strings targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    [[nodiscard]] Strings ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    [[nodiscard]] std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
    // Blocks until a cut request has sent its half (at most 20 s, so that a run that never asks fails rather
    // than hangs).
    void wait_for_cut() {
        std::unique_lock lock(mutex_);
        cut_sent_.wait_for(lock, 20s, [this] { return cut_done_; });
    }
    void stop() { http_.stop(); }

  private:
    bool provide(const std::string& content, std::size_t offset, std::size_t length, bool cut,
                 httplib::DataSink& sink) {
        std::string piece = content.substr(offset, length);
        if (behaviour_ == Behaviour::drip) {
            piece.resize(std::min<std::size_t>(piece.size(), 64));
            http_.wait_or_stop(300ms);
        }
        if (behaviour_ == Behaviour::corrupt) {
            for (char& c : piece) {
                c = static_cast<char>(c ^ 0x5A);
            }
        }
        if (cut) {
            piece.resize(piece.size() / 2);
        }
        bytes_sent_ += piece.size();
        if (!sink.write(piece.data(), piece.size())) {
            return false;
        }
        if (cut) {
            {
                std::lock_guard lock(mutex_);
                cut_done_ = true;
            }
            cut_sent_.notify_all();
            http_.wait_or_stop(60s);
            return false;  // killed: the connection goes without the rest
        }
        return true;
    }

    Behaviour behaviour_;
    std::map<std::string, std::string> files_;
    std::mutex mutex_;
    std::condition_variable cut_sent_;
    bool cut_done_ = false;
    std::atomic<bool> cut_taken_{false};
    std::atomic<std::uint64_t> bytes_sent_{0};
    Strings targets_;
    Strings ranges_;
    velmora::testing::TestHttpServer http_;  // last: stops before the state its handler uses goes away
};

std::string mirror_list(const std::vector<const MirrorHost*>& mirrors) {
    std::string list = R"({"version":1,"mirrors":[)";
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
        list += (i > 0 ? ",\"" : "\"") + mirrors[i]->origin() + "\"";
    }
    return list + "]}";
}

std::vector<Entry> some_files(std::size_t count, std::size_t size) {
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back({"data/file" + std::to_string(i) + ".bin",
                           testing::random_content(size, static_cast<std::uint32_t>(100 + i))});
    }
    return entries;
}

class MirrorRunTest : public ::testing::Test {
  protected:
    Outcome run() {
        RunSettings settings = main.settings();
        settings.stall_window = 1s;
        return run_patch(settings, game.string(), PatchServer::kGame, {});
    }
    void expect_installed(const std::vector<Entry>& entries) {
        for (const Entry& entry : entries) {
            EXPECT_TRUE(read_file(game / entry.path) == entry.content) << entry.path;
        }
    }
    static std::string summary(std::size_t count) {
        return "Verificação concluída. " + std::to_string(count) + " arquivo(s) atualizado(s).";
    }

    TempDir temp;
    std::filesystem::path game = temp.path() / "game";
    PatchServer main;
};

TEST_F(MirrorRunTest, FileBodiesComeFromEveryHostAndNothingElseFromMirrors) {
    const auto entries = some_files(12, 30000);
    main.publish(entries);
    MirrorHost a(entries, MirrorHost::Behaviour::good);
    MirrorHost b(entries, MirrorHost::Behaviour::good);
    main.set_mirror_list(mirror_list({&a, &b}));

    EXPECT_EQ(run(), Outcome::success(summary(entries.size())));
    expect_installed(entries);
    EXPECT_EQ(main.mirror_list_requests(), 1);
    for (MirrorHost* mirror : {&a, &b}) {
        EXPECT_FALSE(mirror->targets().empty());
        for (const auto& target : mirror->targets()) {
            EXPECT_TRUE(target.starts_with(main.file_target(""))) << target;
        }
    }
    // A folder already current asks for no list.
    EXPECT_EQ(run(), Outcome::success(summary(0)));
    EXPECT_EQ(main.mirror_list_requests(), 1);
}

TEST_F(MirrorRunTest, AMirrorThatIsDownDripsOrLiesLeavesTheRunToTheOthers) {
    const auto entries = some_files(8, 20000);
    for (const auto behaviour : {MirrorHost::Behaviour::drip, MirrorHost::Behaviour::corrupt}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        std::filesystem::remove_all(game);
        main.publish(entries);
        MirrorHost bad(entries, behaviour);
        MirrorHost good(entries, MirrorHost::Behaviour::good);
        main.set_mirror_list(mirror_list({&bad, &good}));

        EXPECT_EQ(run(), Outcome::success(summary(entries.size())));
        expect_installed(entries);
        EXPECT_FALSE(bad.targets().empty());  // it was given work, and lost it
        EXPECT_LE(bad.targets().size(), MirrorPool::kFailuresToDrop + 2u);
    }
    // Down before the run begins: nothing listens at its address.
    std::filesystem::remove_all(game);
    MirrorHost good(entries, MirrorHost::Behaviour::good);
    std::optional<MirrorHost> down(std::in_place, entries, MirrorHost::Behaviour::good);
    main.set_mirror_list(mirror_list({&*down, &good}));
    down.reset();
    EXPECT_EQ(run(), Outcome::success(summary(entries.size())));
    expect_installed(entries);
}

TEST_F(MirrorRunTest, AHostKilledMidFileCostsNoByteItDelivered) {
    // Over 1 MiB, so written as it arrives; the main host does not have it, so the first mirror takes it.
    // A file listed by its length alone is continued in the same way.
    for (const bool with_hash : {true, false}) {
        SCOPED_TRACE(with_hash ? "with a digest" : "length only");
        std::filesystem::remove_all(game);
        const Entry big{"data/big.pak", testing::random_content(std::size_t{3} << 20, 9), with_hash};
        main.set_manifest(testing::manifest_json({big}));
        MirrorHost victim({big}, MirrorHost::Behaviour::cut);
        MirrorHost other({big}, MirrorHost::Behaviour::good);
        main.set_mirror_list(mirror_list({&victim, &other}));
        std::thread killer([&victim] {
            victim.wait_for_cut();
            victim.stop();
        });

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(), Outcome::success(summary(1)));
        killer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_TRUE(read_file(game / big.path) == big.content);
        const std::uint64_t half = big.content.size() / 2;
        EXPECT_EQ(victim.bytes_sent(), half);
        EXPECT_EQ(other.ranges(), Strings{"bytes=" + std::to_string(half) + "-"});
        EXPECT_EQ(other.bytes_sent(), big.content.size() - half);
    }
}

TEST_F(MirrorRunTest, ChunksAMirrorGetsWrongComeFromAnotherHost) {
    const std::string old_content = testing::random_content(std::size_t{2} << 20, 21);
    const std::string new_content =
        old_content.substr(0, 500000) + testing::random_content(60000, 22) + old_content.substr(500000);
    const Entry big{"data/big.pak", new_content};
    testing::write_file(game / big.path, old_content);
    main.publish({big});
    main.serve_index(testing::sha256_hex(new_content), testing::index_of(new_content));
    main.answer_file_with(big.path, 503);  // the main host gives the index, not the file's ranges
    MirrorHost liar({big}, MirrorHost::Behaviour::corrupt);
    MirrorHost good({big}, MirrorHost::Behaviour::good);
    main.set_mirror_list(mirror_list({&liar, &good}));

    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_TRUE(read_file(game / big.path) == new_content);
    EXPECT_FALSE(liar.targets().empty());
    // Only the changed part travelled: ranges, never the whole file.
    for (const auto& range : good.ranges()) {
        EXPECT_FALSE(range.empty());
    }
    EXPECT_LT(good.bytes_sent(), std::uint64_t{300000});
}

TEST_F(MirrorRunTest, ARefusedListLeavesEverythingToTheMainHost) {
    const auto entries = some_files(4, 5000);
    main.publish(entries);
    MirrorHost mirror(entries, MirrorHost::Behaviour::good);
    // A mirror with credentials in its address spoils the whole list.
    main.set_mirror_list(R"({"version":1,"mirrors":[")" + mirror.origin() +
                         R"(","http://user:pw@m.example"]})");

    EXPECT_EQ(run(), Outcome::success(summary(entries.size())));
    expect_installed(entries);
    EXPECT_TRUE(mirror.targets().empty());
}

}  // namespace
}  // namespace velmora::patcher
