// The player's hold on downloads: the size to fetch known before the first byte, retries that continue
// what arrived, partials continued or put in place, the shared speed limit and the pause.

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "patch_fixture.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/platform/boot.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::files_below;
using testing::PatchServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string summary(std::size_t count) {
    return "Verificação concluída. " + std::to_string(count) + " arquivo(s) atualizado(s).";
}

ServerFile listed(const Entry& entry) {
    return ServerFile{entry.path, entry.content.size(), std::nullopt,
                      entry.with_hash ? std::optional(testing::sha256_hex(entry.content)) : std::nullopt};
}

// Content that differs along its length, so a part put at the wrong place shows.
std::string pattern(std::size_t size, char salt) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
    }
    return text;
}

// The transfer figures a run reported, with the moment each came.
class Figures {
  public:
    TransferSink sink() {
        return [this](const TransferProgress& progress) {
            const std::lock_guard lock(mutex_);
            seen_.push_back({std::chrono::steady_clock::now(), progress});
        };
    }
    struct Seen {
        std::chrono::steady_clock::time_point at;
        TransferProgress figures;
    };
    std::vector<Seen> seen() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    // Bytes received by `moment`, from the last report before it.
    std::uint64_t received_by(std::chrono::steady_clock::time_point moment) {
        std::uint64_t received = 0;
        for (const Seen& seen : seen()) {
            if (seen.at <= moment) {
                received = seen.figures.bytes_received;
            }
        }
        return received;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

class DownloadsTest : public ::testing::Test {
  protected:
    Outcome run(const TransferSink& figures = {}) {
        return run_patch(settings, game.string(), PatchServer::kGame, {}, figures);
    }
    TempDir temp;
    std::filesystem::path game = temp.path() / "game";
    PatchServer server;
    RunSettings settings = server.settings();
};

// Before the first byte the figures say exactly what will come over the network: parts kept from an
// earlier run are not counted, and what then arrives is that much.
TEST_F(DownloadsTest, SizeToReceiveIsKnownBeforeTheFirstByteAndExact) {
    const Entry whole{"a.bin", pattern(300000, 1)};
    const Entry continued{"data/b.bin", pattern(2500000, 2)};
    const Entry by_length{"c.txt", pattern(70000, 3), false};
    server.publish({whole, continued, by_length});
    write_file(game / "data" / partial_name(listed(continued)), continued.content.substr(0, 1000000));
    write_file(game / partial_name(listed(by_length)), by_length.content.substr(0, 30000));
    // As an earlier run on this start of the system leaves it.
    ASSERT_TRUE(
        write_partial_record(game / partial_name(listed(by_length)), {platform::boot_identity(), 0}, false));

    Figures figures;
    EXPECT_EQ(run(figures.sink()), Outcome::success(summary(3)));
    const auto seen = figures.seen();
    ASSERT_GE(seen.size(), 2u);
    const std::uint64_t expected = 300000 + (2500000 - 1000000) + (70000 - 30000);
    EXPECT_EQ(seen.front().figures.bytes_received, 0u);
    EXPECT_EQ(seen.front().figures.bytes_to_receive, expected);
    EXPECT_EQ(seen.back().figures.bytes_received, expected);
    EXPECT_EQ(seen.back().figures.bytes_to_receive, expected);
    // Both kept parts were continued, the length-only one too.
    auto ranges = server.ranges();
    std::ranges::sort(ranges);
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000000-", "bytes=30000-"}));
    EXPECT_EQ(read_file(game / "data/b.bin"), continued.content);
    EXPECT_EQ(read_file(game / "c.txt"), by_length.content);
    EXPECT_EQ(files_below(game), (std::set<std::string>{"a.bin", "c.txt", "data/b.bin"}));
}

// A partial already at its listed length needs no byte more: checked, it is put in place; one whose bytes
// do not match is fetched again whole. Large ones are checked beside the transfers, small ones at once.
TEST_F(DownloadsTest, PartialAtFullLengthIsCheckedAndPutInPlace) {
    const std::size_t large = std::size_t{9} << 20;
    const Entry good{"good.bin", pattern(50000, 4)};
    const Entry bad{"bad.bin", pattern(50000, 5)};
    const Entry good_large{"large/good.bin", pattern(large, 10)};
    const Entry bad_large{"large/bad.bin", pattern(large, 11)};
    const Entry by_length{"plain.txt", pattern(4000, 6), false};
    server.publish({good, bad, good_large, bad_large, by_length});
    write_file(game / partial_name(listed(good)), good.content);
    write_file(game / partial_name(listed(bad)), pattern(50000, 9));
    write_file(game / "large" / partial_name(listed(good_large)), good_large.content);
    write_file(game / "large" / partial_name(listed(bad_large)), pattern(large, 12));
    write_file(game / partial_name(listed(by_length)), by_length.content);
    ASSERT_TRUE(write_partial_record(game / partial_name(listed(by_length)), {"another-start", 4000}, false));

    EXPECT_EQ(run(), Outcome::success(summary(5)));
    for (const Entry& entry : {good, bad, good_large, bad_large, by_length}) {
        EXPECT_TRUE(read_file(game / entry.path) == entry.content) << entry.path;
    }
    std::vector<std::string> fetched;
    for (const auto& target : server.targets()) {
        if (target.find("/files/") != std::string::npos) {
            fetched.push_back(target);
        }
    }
    std::ranges::sort(fetched);
    std::vector<std::string> expected = {server.file_target("bad.bin"), server.file_target("large/bad.bin")};
    std::ranges::sort(expected);
    EXPECT_EQ(fetched, expected);
    EXPECT_TRUE(server.ranges().empty());
    EXPECT_EQ(files_below(game),
              (std::set<std::string>{"bad.bin", "good.bin", "large/bad.bin", "large/good.bin", "plain.txt"}));
}

// A partial without a digest holds what its record vouches for, and no more: on the same start of the system,
// everything written (a process killed meanwhile or not); after a restart, what was flushed. Bytes past that
// (as a power cut may leave them: zeros, where the file system kept a length whose data never reached the
// disk) are fetched again.
TEST_F(DownloadsTest, PartialWithoutADigestIsContinuedAsFarAsItsRecordVouches) {
    const Entry by_length{"data/plain.pak", pattern(60000, 13), false};
    server.publish({by_length});
    const std::filesystem::path partial = game / "data" / partial_name(listed(by_length));
    const std::string written = by_length.content.substr(0, 30000);
    std::string after_a_cut = written;
    std::fill(after_a_cut.begin() + 10000, after_a_cut.end(), '\0');
    const std::string this_start = platform::boot_identity();
    ASSERT_FALSE(this_start.empty());
    struct Case {
        const char* what;
        std::string partial;
        std::optional<std::string> record;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {"this start: all of it", written, "velmora-partial-1 " + this_start + " 10000\n", {"bytes=30000-"}},
        {"another start: what was flushed",
         after_a_cut,
         "velmora-partial-1 another-start 10000\n",
         {"bytes=10000-"}},
        {"another start, more flushed than kept",
         written,
         "velmora-partial-1 another-start 50000\n",
         {"bytes=30000-"}},
        {"another start, nothing flushed", after_a_cut, "velmora-partial-1 another-start 0\n", {}},
        {"no record", written, std::nullopt, {}},
        {"a damaged record", written, "velmora-partial-1 " + this_start + " 1x\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(game);
        server.clear_requests();
        write_file(partial, c.partial);
        if (c.record) {
            write_file(partial_record_path(partial), *c.record);
        }

        EXPECT_EQ(run(), Outcome::success(summary(1)));
        EXPECT_TRUE(read_file(game / by_length.path) == by_length.content);
        EXPECT_EQ(server.ranges(), c.ranges);
        EXPECT_EQ(files_below(game), (std::set<std::string>{by_length.path}));
    }
}

// A reset, a break or a server error is tried again after a wait, continuing what arrived, and the run
// succeeds; a server that keeps failing ends the file after the last attempt.
TEST_F(DownloadsTest, FailuresThatMayPassAreRetriedContinuingWhatArrived) {
    const Entry cut{"cut.bin", pattern(4000000, 7)};
    const Entry small_cut{"small.txt", pattern(80000, 8), false};
    const Entry busy{"busy.bin", pattern(1000, 9)};
    const Entry down{"down.bin", pattern(1000, 10)};
    const Entry missing{"missing.bin", pattern(1000, 11)};
    server.publish({cut, small_cut, busy, down, missing});
    server.cut_next("cut.bin", 2);
    server.cut_next("small.txt", 1);
    server.fail_next("busy.bin", 2, 503);
    server.fail_next("down.bin", 100, 500);
    server.answer_file_with("missing.bin", 404);  // not a failure that passes: asked once

    EXPECT_EQ(run(), Outcome::failure("Falha ao atualizar 2 de 5 arquivo(s)."));
    EXPECT_EQ(read_file(game / "cut.bin"), cut.content);
    EXPECT_EQ(read_file(game / "small.txt"), small_cut.content);
    EXPECT_EQ(read_file(game / "busy.bin"), busy.content);
    EXPECT_FALSE(std::filesystem::exists(game / "down.bin"));
    std::map<std::string, int> requests;
    for (const auto& target : server.targets()) {
        ++requests[target];
    }
    EXPECT_EQ(requests[server.file_target("cut.bin")], 3);
    EXPECT_EQ(requests[server.file_target("small.txt")], 2);
    EXPECT_EQ(requests[server.file_target("busy.bin")], 3);
    EXPECT_EQ(requests[server.file_target("down.bin")], static_cast<int>(settings.attempts));
    EXPECT_EQ(requests[server.file_target("missing.bin")], 1);
    // Each retry of a broken transfer asked for the rest only.
    auto ranges = server.ranges();
    std::ranges::sort(ranges);
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=2000000-", "bytes=3000000-", "bytes=40000-"}));
}

// One limit for all the run's transfers together, held over ten seconds and changed while they run.
TEST_F(DownloadsTest, SpeedLimitHoldsForAllTransfersTogetherAndChangesLive) {
    constexpr std::uint64_t kLimit = 1000000;
    std::vector<Entry> entries;
    entries.reserve(3);
    for (char salt = 0; salt < 3; ++salt) {
        entries.push_back({"big" + std::to_string(salt) + ".bin", pattern(10000000, salt)});
    }
    server.publish(entries);
    settings.control = std::make_shared<DownloadControl>();
    settings.control->set_speed_limit(kLimit);

    Figures figures;
    std::thread runner([&] { EXPECT_EQ(run(figures.sink()), Outcome::success(summary(3))); });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(11500ms);
    const auto window_start = start + 1s;
    const auto window_end = window_start + 10s;
    const double held =
        static_cast<double>(figures.received_by(window_end) - figures.received_by(window_start)) / 10.0 /
        static_cast<double>(kLimit);
    settings.control->set_speed_limit(4 * kLimit);
    const auto changed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3000ms);
    const double raised =
        static_cast<double>(figures.received_by(changed + 3s) - figures.received_by(changed + 1s)) / 2.0 /
        static_cast<double>(4 * kLimit);
    settings.control->set_speed_limit(0);
    runner.join();
    std::printf("speed limit: %.3f of the limit over 10 s; %.3f of the raised limit\n", held, raised);
    // Never above the limit; below it only as far as a busy machine falls short (the figures above say how
    // near it came). The raised limit is taken up at once: well above the old one.
    EXPECT_LE(held, 1.05);
    EXPECT_GE(held, 0.8);
    EXPECT_LE(raised, 1.1);
    EXPECT_GE(raised, 0.5);
    for (const Entry& entry : entries) {
        EXPECT_EQ(read_file(game / entry.path), entry.content);
    }
}

// A pause holds every transfer within a second, keeping what arrived; resumed, the run finishes.
TEST_F(DownloadsTest, PauseHoldsTheTransfersAndResumeFinishesTheRun) {
    const std::vector<Entry> entries{{"one.bin", pattern(3000000, 1)}, {"two.bin", pattern(3000000, 2)}};
    server.publish(entries);
    settings.control = std::make_shared<DownloadControl>();
    settings.control->set_speed_limit(1000000);  // slow enough to pause half-way
    // Longer than the pause: a held transfer is not ended by the wait limits.
    settings.wait_limit = 1000ms;
    settings.min_rate_window = 1000ms;

    Figures figures;
    std::thread runner([&] { EXPECT_EQ(run(figures.sink()), Outcome::success(summary(2))); });
    std::this_thread::sleep_for(1500ms);
    settings.control->set_paused(true);
    const auto paused_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3500ms);
    const std::uint64_t held_from = figures.received_by(paused_at + 1s);
    const std::uint64_t held_to = figures.received_by(paused_at + 3500ms);
    EXPECT_GT(held_from, 0u);
    EXPECT_LT(held_from, 6000000u);
    EXPECT_EQ(held_from, held_to);
    EXPECT_TRUE(figures.seen().back().figures.paused);
    EXPECT_FALSE(figures.seen().back().figures.seconds_left.has_value());
    settings.control->set_speed_limit(0);
    settings.control->set_paused(false);
    runner.join();
    for (const Entry& entry : entries) {
        EXPECT_EQ(read_file(game / entry.path), entry.content);
    }
    EXPECT_EQ(figures.seen().back().figures.bytes_received, 6000000u);
}

#ifdef __linux__
// A small disk of its own (tmpfs), for as long as the test runs; empty when the system will not mount one.
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path path, const char* size) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// Too little room for the update: the run ends before the first byte, saying how much is missing, and
// writes nothing.
TEST_F(DownloadsTest, DiskTooSmallIsRefusedBeforeAnyByteNamingWhatIsMissing) {
    const SmallDisk disk(temp.path() / "disk", "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no small disk can be mounted here";
    }
    game = temp.path() / "disk" / "game";
    // 1,503,232 and 802,816 bytes in whole 4 KiB blocks: 2,306,048, of which 1,048,576 are free.
    server.publish({{"a.bin", pattern(1500000, 1)}, {"b.txt", pattern(800000, 2), false}});

    EXPECT_EQ(run(),
              Outcome::failure("Espaço em disco insuficiente: faltam 1,3 MB para baixar as atualizações."));
    EXPECT_EQ(std::filesystem::space(game).available, 1048576u);
    EXPECT_TRUE(files_below(game).empty());
    for (const auto& target : server.targets()) {
        EXPECT_EQ(target.find("/files/"), std::string::npos) << target;
    }
}

// Room is set aside without writing: the file keeps the length of what was written, and a disk too small
// says so at once.
TEST(Preallocation, SetsRoomAsideWithoutWritingOrRefusesAtOnce) {
    TempDir temp;
    const SmallDisk disk(temp.path() / "disk", "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no small disk can be mounted here";
    }
    std::error_code error;
    platform::File file = platform::File::create_new(temp.path() / "disk" / "part", error);
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.reserve(std::uint64_t{512} * 1024, error)) << error.message();
    EXPECT_EQ(std::filesystem::file_size(temp.path() / "disk" / "part"), 0u);
    EXPECT_EQ(std::filesystem::space(temp.path() / "disk").available, 512u * 1024);
    EXPECT_FALSE(file.reserve(std::uint64_t{2} * 1024 * 1024, error));
    EXPECT_EQ(error, std::errc::no_space_on_device);
    EXPECT_TRUE(file.close(error));
}
#endif

}  // namespace
}  // namespace velmora::patcher
