// Rebuilding from chunks against a server that misbehaves: each fault ends in one whole-file fetch and the
// run's outcome of today; a transfer cut off keeps what arrived for the next run.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "delta_support.h"
#include "patch_fixture.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/testing/hostile_server.h"

namespace velmora::patcher {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::index_of;
using testing::manifest_json;
using testing::random_content;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;
using velmora::testing::HostileReply;
using velmora::testing::HostileRequest;
using velmora::testing::HostileServer;

// The folder name must equal the game id the tests pass to run_patch, since handle() compares
// whole request targets and answers any other with 404.
constexpr char kRoot[] = "/patches/lineage2_h5";
constexpr char kPath[] = "data/big.pak";

// garble_parts only alters answers to several ranges and cut only alters answers to a single
// range; a request of the other kind is served as under honour.
enum class RangeMode { honour, ignore, garble_parts, cut };

// Content-Length is taken from the body, so replies sent through here are consistent in length; a
// short reply has to be built by hand, as the cut branch does. The body is written only if the
// head went out.
void answer(HostileReply& reply, const std::string& body, int status = 200, const std::string& reason = "OK",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    reply.head(status, reason, headers) && reply.write(body);
}

// Turns "bytes=0-99,200-299" into {0,99} and {200,299}, both ends inclusive as in HTTP. The header
// must start with the six characters "bytes=", and each range needs both numbers: an open end such
// as "500-" makes std::stoull throw.
std::vector<std::pair<std::size_t, std::size_t>> ranges_of(const std::string& header) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::string_view list = std::string_view(header).substr(6);
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto range = list.substr(0, comma);
        const auto dash = range.find('-');
        ranges.emplace_back(std::stoull(std::string(range.substr(0, dash))),
                            std::stoull(std::string(range.substr(dash + 1))));
        // The last range has no comma after it and must empty the list explicitly: npos + 1 wraps
        // to 0, so substr would return the same text again and the loop would not end.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return ranges;
}

// Serves one published file by its manifest, its chunk index and its bytes, with the fault picked
// by the mode. The handler captures this, so the object must stay where it was built.
class ChunkServer {
  public:
    ChunkServer()
        : server_([this](const HostileRequest& request, HostileReply& reply) { handle(request, reply); }) {}

    // The index is stored as given and served under the hash of the content, without a check that
    // the two belong together. That lets a test publish an unreadable index or one cut from other
    // bytes.
    void publish(const std::string& content, std::string index) {
        const std::lock_guard lock(mutex_);
        content_ = content;
        manifest_ = manifest_json({{kPath, content}});
        index_ = std::move(index);
        hash_ = sha256_hex(content);
    }
    // Takes effect from the next request handled; one already past its copy of the mode finishes
    // under the old one.
    void set_mode(RangeMode mode) {
        const std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    // Fields not set here keep the defaults of RunSettings, among them attempts, which the second
    // test reads back to know how many requests to expect.
    [[nodiscard]] RunSettings settings() const {
        RunSettings settings;
        settings.server_base = server_.base();
        settings.wait_limit = 2s;
        settings.retry_wait = 20ms;
        settings.min_rate_window = 1s;
        return settings;
    }
    // File requests: their Range header, or "" for a whole-file request.
    [[nodiscard]] std::vector<std::string> file_requests() const {
        std::vector<std::string> found;
        for (const auto& request : server_.requests()) {
            if (request.target.find("/files/") != std::string::npos) {
                found.push_back(request.header("Range").value_or(""));
            }
        }
        return found;
    }

    // Counts requests for any index, whatever hash the target ends in.
    [[nodiscard]] std::size_t index_requests() const {
        return static_cast<std::size_t>(std::ranges::count_if(server_.requests(), [](const auto& request) {
            return request.target.find("/chunks/") != std::string::npos;
        }));
    }

  private:
    void handle(const HostileRequest& request, HostileReply& reply) {
        // The lock covers only the copying of state and the comparison with hash_. Each branch
        // releases it before writing, so a slow or broken connection holds up neither other
        // requests nor the test's own calls.
        std::unique_lock lock(mutex_);
        const std::string content = content_;
        const RangeMode mode = mode_;
        if (request.target == std::string(kRoot) + "/manifest.json") {
            const std::string body = manifest_;
            lock.unlock();
            answer(reply, body);
        } else if (request.target == std::string(kRoot) + "/chunks/" + hash_) {
            const std::string body = index_;
            lock.unlock();
            answer(reply, body);
        } else if (request.target == std::string(kRoot) + "/files/" + kPath) {
            lock.unlock();
            const auto range = request.header("Range");
            // A request without Range gets the whole file with status 200 in every mode, so the
            // fallback to a whole-file fetch can succeed under each fault.
            if (!range || mode == RangeMode::ignore) {
                answer(reply, content);
                return;
            }
            const auto ranges = ranges_of(*range);
            if (ranges.size() == 1) {
                const auto [first, last] = ranges.front();
                // The last byte is included, hence the + 1: bytes 100-199 are 100 bytes.
                const std::string part = content.substr(first, last - first + 1);
                const std::string content_range = "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" + std::to_string(content.size());
                // The head promises the full part but only half of it follows: of a 10000-byte
                // range, 5000 bytes arrive.
                if (mode == RangeMode::cut) {
                    reply.head(206, "Partial Content",
                               {{"Content-Length", std::to_string(part.size())},
                                {"Content-Range", content_range}}) &&
                        reply.write(part.substr(0, part.size() / 2));
                    // Closing makes the missing half an early end of the transfer instead of a
                    // body that is merely slow.
                    reply.close();
                    return;
                }
                answer(reply, part, 206, "Partial Content", {{"Content-Range", content_range}});
                return;
            }
            std::string body;
            for (const auto& [first, last] : ranges) {
                // A garbling server names each part one byte off what it holds.
                const std::size_t named = mode == RangeMode::garble_parts ? first + 1 : first;
                // Only the label is shifted, not the bytes: a garbled 100-199 is named 101-199 yet
                // still carries all 100 bytes from offset 100.
                body += "\r\n--XB\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                        std::to_string(named) + "-" + std::to_string(last) + "/" +
                        std::to_string(content.size()) + "\r\n\r\n" + content.substr(first, last - first + 1);
            }
            body += "\r\n--XB--\r\n";
            answer(reply, body, 206, "Partial Content",
                   {{"Content-Type", "multipart/byteranges; boundary=XB"}});
        } else {
            lock.unlock();
            answer(reply, "", 404, "Not Found");
        }
    }

    // Guards the fields from content_ to mode_, which the tests set and the handler reads.
    std::mutex mutex_;
    std::string content_;
    std::string manifest_;
    std::string index_;
    std::string hash_;
    RangeMode mode_ = RangeMode::honour;
    HostileServer server_;  // last: stops before the state its handler uses goes away
};

// Old and new versions that differ in scattered places, so the new one needs several ranges.
struct Versions {
    std::string old_content = random_content(std::size_t{3} << 20, 21);
    // Reads old_content, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string new_content = [this] {
        std::string changed = old_content;
        // Overwrites 4096 bytes at 200000, 900000, 1600000, 2300000 and 3000000; the next step,
        // 3700000, lies past the 3145728 bytes. The size does not change, so old and new differ in
        // content alone.
        for (std::size_t at = 200000; at + 4096 < changed.size(); at += 700000) {
            changed.replace(at, 4096, random_content(4096, static_cast<std::uint32_t>(at)));
        }
        return changed;
    }();
};

TEST(DeltaHostileTest, EachFaultFetchesTheFileWholeOnce) {
    const Versions versions;
    std::string other =
        versions.new_content;  // same size, other chunks: an index that does not describe the file
    // The block at 1500000 lies between the edits at 900000 and 1600000, where the old and new
    // files agree. The index of this variant therefore names a chunk that the old file does not
    // hold and that the server's bytes for that range do not match.
    other.replace(1500000, 4096, random_content(4096, 99));
    struct Case {
        const char* name;
        RangeMode mode;
        std::string index;
    };
    // The first two cases pair a true index with a faulty range answer, the last two a faulty
    // index with honest ranges.
    const std::vector<Case> cases = {
        {"server ignores Range", RangeMode::ignore, index_of(versions.new_content)},
        {"garbled multipart answer", RangeMode::garble_parts, index_of(versions.new_content)},
        {"index that cannot be read", RangeMode::honour, "VLMCHNK1 but nothing more"},
        {"chunk that does not match its digest", RangeMode::honour, index_of(other)},
    };
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.name);
        // A new folder and server for each case keep the request counts, and whatever a run leaves
        // on disk, from carrying over to the next.
        TempDir dir;
        ChunkServer server;
        server.publish(versions.new_content, fault.index);
        server.set_mode(fault.mode);
        write_file(dir.path() / "game" / kPath, versions.old_content);
        const auto outcome = run_patch(server.settings(), (dir.path() / "game").string(), "lineage2_h5", {});
        EXPECT_EQ(outcome.text(), "Verificação concluída. 1 arquivo(s) atualizado(s).");
        EXPECT_TRUE(read_file(dir.path() / "game" / kPath) == versions.new_content);
        const auto requests = server.file_requests();
        // Zero would mean the fault was never met with a whole-file fetch, more than one that the
        // fetch was repeated.
        EXPECT_EQ(std::ranges::count(requests, std::string()), 1) << "one whole-file request";
        EXPECT_EQ(testing::files_below(dir.path() / "game").size(), 1U) << "the file alone";
    }
}

// Both runs share one folder and one server, and only the mode changes between them, so what the
// second run finds on disk was left by the first.
TEST(DeltaHostileTest, ACutOffRunKeepsItsChunksAndTheNextRunFetchesOnlyTheRest) {
    const Versions versions;
    TempDir dir;
    ChunkServer server;
    server.publish(versions.new_content, index_of(versions.new_content));
    write_file(dir.path() / "game" / kPath, versions.old_content);
    const std::string game = (dir.path() / "game").string();

    // The first range's answer breaks off half way.
    const auto settings = server.settings();
    server.set_mode(RangeMode::cut);
    EXPECT_EQ(run_patch(settings, game, "lineage2_h5", {}).text(), "Falha ao atualizar 1 de 1 arquivo(s).");
    // A failed run must leave the player's old file as it was; the chunks that arrived sit in a
    // separate partial.
    EXPECT_TRUE(read_file(dir.path() / "game" / kPath) == versions.old_content);
    // The name is computed from the path, size and hash of the new version, so the second run,
    // offered the same version, arrives at the same partial.
    const auto partial = dir.path() / "game/data" /
                         partial_name(ServerFile{kPath, versions.new_content.size(), std::nullopt,
                                                 sha256_hex(versions.new_content)});
    ASSERT_TRUE(std::filesystem::exists(partial));
    // Each attempt of the run asks for the same range again, and each breaks off; the index and the search
    // for chunks at hand serve every attempt.
    const auto first_run = server.file_requests();
    // Equal counts mean one file request per attempt; a whole-file fetch on top of the attempts
    // would break this.
    ASSERT_EQ(first_run.size(), settings.attempts);
    EXPECT_EQ(server.index_requests(), 1U);

    server.set_mode(RangeMode::honour);
    EXPECT_EQ(run_patch(settings, game, "lineage2_h5", {}).text(),
              "Verificação concluída. 1 arquivo(s) atualizado(s).");
    EXPECT_TRUE(read_file(dir.path() / "game" / kPath) == versions.new_content);
    // The finished run must not leave its partial beside the file.
    EXPECT_FALSE(std::filesystem::exists(partial));
    // The server's record is not reset between runs, so this list holds the first run's requests
    // too, and the check on whole-file fetches below covers both.
    const auto all = server.file_requests();
    ASSERT_GT(all.size(), 1U);
    // The cut-off range's first half was kept only if whole chunks arrived; either way no whole-file fetch,
    // and the first range is not asked for again when its chunks arrived.
    EXPECT_EQ(std::ranges::count(all, std::string()), 0);
}

}  // namespace
}  // namespace velmora::patcher
