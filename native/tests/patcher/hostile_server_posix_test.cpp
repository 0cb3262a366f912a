// The patch run against a server that misbehaves on purpose and against odd folders: nothing it sends may
// crash, hang or fill the machine, and every target it cannot put in place safely stays as it was.
// Linux only for now: the misbehaving server is written on POSIX sockets, and the killed run, FIFO, link and
// memory cases use POSIX calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patch_fixture.h"
#include "velmora/patcher/manifest.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/patcher/signed_manifest.h"
#include "velmora/testing/hostile_server.h"
#include "velmora/testing/minisign_key.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace velmora::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Entry;
using testing::files_below;
using testing::manifest_json;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;
using velmora::testing::HostileReply;
using velmora::testing::HostileRequest;
using velmora::testing::HostileServer;

constexpr char kGame[] = "lineage2_h5";
constexpr std::uint64_t kMiB = 1024ULL * 1024;

// Closing text of a run in which nothing failed. `count` is the number of files put in place, not
// the number listed: a second run over an up-to-date folder ends with 0, as
// LongestFileNamesAreInstalled expects.
std::string summary(std::size_t count) {
    return "Verificação concluída. " + std::to_string(count) + " arquivo(s) atualizado(s).";
}
// Closing text when `count` of the `of` listed entries could not be put in place. One failed entry
// does not stop the others, so several cases pair bad entries with a good one and expect, for
// example, "1 de 2".
std::string failed(std::size_t count, std::size_t of) {
    return "Falha ao atualizar " + std::to_string(count) + " de " + std::to_string(of) + " arquivo(s).";
}

// A whole answer with a length, as a well-behaved server gives it.
void answer(HostileReply& reply, const std::string& body, int status = 200,
            const std::string& reason = "OK") {
    // The && sends the body only if the head went out. The result is dropped: the tests judge the
    // outcome of the run, not of the reply.
    reply.head(status, reason, {{"Content-Length", std::to_string(body.size())}}) && reply.write(body);
}

// Writes chunks of `piece` for as long as the client reads them (or the server stops).
void endless_chunked(HostileReply& reply, const std::string& piece) {
    // A chunk opens with its length in hexadecimal: 64 KiB gives "10000", 16 KiB gives "4000".
    // `piece` must not be empty, because a chunk of length 0 is what ends a chunked body.
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string chunk = std::string(size) + piece + "\r\n";
    if (reply.head(200, "OK", {{"Transfer-Encoding", "chunked"}})) {
        // The closing zero-length chunk is never sent, so the client can't see a complete answer;
        // the loop ends when a write fails.
        while (reply.write(chunk)) {
        }
    }
    reply.close();
}

// A patch tree whose manifest and files a test sets, and whose file answers a test may take over. With a
// publisher's key, every published manifest is signed and the run checks it.
class HostilePatchServer {
  public:
    using FileHandler = std::function<void(const HostileRequest&, HostileReply&, const std::string& content)>;

    // `publisher` may be null, which leaves manifests unsigned. It is only borrowed, so it must
    // outlive this server. The callback captures `this`, which works because server_ is declared
    // last: the mutex and the maps it uses exist before the first request can arrive.
    explicit HostilePatchServer(const velmora::testing::MinisignKey* publisher = nullptr)
        : publisher_(publisher),
          server_([this](const HostileRequest& request, HostileReply& reply) { handle(request, reply); }) {}

    // Signs outside the lock, then swaps manifest and signature under one lock, so that no request
    // finds the new one beside the old. Files are added or overwritten but not cleared: a path
    // from an earlier call is still served after the manifest stops listing it.
    void publish(const std::vector<Entry>& entries) {
        const std::string manifest = manifest_json(entries);
        std::string signature;
        if (publisher_ != nullptr) {
            // Cut to whole seconds. The signed comment carries the game name, this time and a time
            // one hour later, so it is made afresh for each publish rather than fixed in the test.
            const auto published =
                std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
            signature = publisher_->sign(manifest, trusted_comment({kGame, published, published + 1h}));
        }
        const std::lock_guard lock(mutex_);
        manifest_ = manifest;
        signature_ = signature;
        for (const auto& entry : entries) {
            files_[entry.path] = entry.content;
        }
    }
    void set_signature_handler(std::function<void(HostileReply&)> handler) {
        const std::lock_guard lock(mutex_);
        signature_handler_ = std::move(handler);
    }
    void set_manifest_handler(std::function<void(HostileReply&)> handler) {
        const std::lock_guard lock(mutex_);
        manifest_handler_ = std::move(handler);
    }
    void set_file_handler(FileHandler handler) {
        const std::lock_guard lock(mutex_);
        file_handler_ = std::move(handler);
    }

    // Limits are shortened so that cases of stalling finish in seconds. Each call returns a fresh
    // copy, so a test can change one field, as the 60 s wait for the endless manifest does,
    // without touching later runs.
    [[nodiscard]] RunSettings settings() const {
        RunSettings settings;
        settings.server_base = server_.base();
        settings.wait_limit = 2s;
        settings.min_rate_window = 1s;  // 1 KiB per second rather than per 30 s
        if (publisher_ != nullptr) {
            settings.manifest_public_key = publisher_->public_key_base64();
        }
        return settings;
    }
    [[nodiscard]] HostileServer& http() { return server_; }
    // Leaves out requests for the manifest and its signature, so a test can count downloads alone.
    // A file fetched twice appears twice, in the order the server recorded them.
    [[nodiscard]] std::vector<HostileRequest> file_requests() const {
        std::vector<HostileRequest> found;
        for (auto& request : server_.requests()) {
            if (request.target.find("/files/") != std::string::npos) {
                found.push_back(request);
            }
        }
        return found;
    }

  private:
    // Picks the answer under the lock, copies what it needs and unlocks before replying. A reply
    // here can last for seconds or until the client leaves; holding the mutex that long would
    // block other requests and the test's own calls to publish() or the setters.
    void handle(const HostileRequest& request, HostileReply& reply) {
        std::unique_lock lock(mutex_);
        const std::string prefix = std::string("/patches/") + kGame;
        if (request.target == prefix + "/manifest.json") {
            if (manifest_handler_) {
                // A copy, because once the lock is released the test may replace the member while
                // this handler is still running.
                auto handler = manifest_handler_;
                lock.unlock();
                handler(reply);
                return;
            }
            const std::string body = manifest_;
            lock.unlock();
            answer(reply, body);
            return;
        }
        if (request.target == prefix + "/" + std::string(kManifestSignatureName)) {
            auto handler = signature_handler_;
            const std::string body = signature_;
            lock.unlock();
            if (handler) {
                handler(reply);
            } else if (body.empty()) {
                // No signature was published, as when the server has no publisher, so the name
                // does not exist on it.
                answer(reply, "", 404, "Not Found");
            } else {
                answer(reply, body);
            }
            return;
        }
        const std::string files = prefix + "/files/";
        // What follows the prefix is the key into files_:
        // "/patches/lineage2_h5/files/data/big.bin" looks up "data/big.bin". The prefix is tested
        // first because substr throws when the target is shorter than the offset.
        const auto found = request.target.starts_with(files)
                               ? files_.find(request.target.substr(files.size()))
                               : files_.end();
        if (found == files_.end()) {
            lock.unlock();
            answer(reply, "", 404, "Not Found");
            return;
        }
        // Copied under the lock, since publish() may overwrite the map's entry while a slow
        // handler is still sending it.
        const std::string content = found->second;
        auto handler = file_handler_;
        lock.unlock();
        if (handler) {
            handler(request, reply, content);
        } else {
            answer(reply, content);
        }
    }

    const velmora::testing::MinisignKey* publisher_;
    // Guards the manifest, the signature, the files and the three handlers, which the test sets
    // while the server's callback reads them. publisher_ is set once in the constructor and needs
    // no lock.
    std::mutex mutex_;
    std::string manifest_;
    std::string signature_;
    std::map<std::string, std::string> files_;
    std::function<void(HostileReply&)> manifest_handler_;
    std::function<void(HostileReply&)> signature_handler_;
    FileHandler file_handler_;
    HostileServer server_;  // last: stops before the state its handler uses goes away
};

// Answers a "Range: bytes=N-" request with 206 and the rest of the content, any other with the whole.
void honour_ranges(const HostileRequest& request, HostileReply& reply, const std::string& content) {
    // Only the open-ended form is served as a range: "bytes=0-99" does not end in "-" and gets the
    // whole content with 200, like a request without the header.
    const auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) {
        answer(reply, content);
        return;
    }
    const std::size_t from = std::stoul(range->substr(6));
    // An offset equal to the size is refused as well, since no byte is left to send. The check
    // also keeps substr from throwing and content.size() - 1 from wrapping on empty content.
    if (from >= content.size()) {
        answer(reply, "", 416, "Range Not Satisfiable");
        return;
    }
    const std::string rest = content.substr(from);
    // The last position in Content-Range is inclusive: from 120000 in 300000 bytes it reads "bytes
    // 120000-299999/300000", with a length of 180000.
    reply.head(206, "Partial Content",
               {{"Content-Length", std::to_string(rest.size())},
                {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                      "/" + std::to_string(content.size())}}) &&
        reply.write(rest);
}

// Finds partials at any depth by both prefix and suffix, so a file that merely ends in ".part" is
// passed over. `folder` must exist, since the iterator throws otherwise. Links to folders are
// listed but not entered.
std::vector<fs::path> partials_below(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix)) {
            found.push_back(item.path());
        }
    }
    return found;
}

// Content that differs at every position, so that a misplaced resume shows.
std::string pattern(std::size_t size) {
    // 7 and 26 share no factor, so 26 neighbouring steps go through the whole alphabet, and i /
    // 251 moves the sequence on by one letter every 251 bytes, so it does not simply repeat every
    // 26. Position 251 gives (1757 + 1) % 26 = 16, "q", where the plain sequence would give "p".
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return text;
}

// Every case holds with signed manifests: the server signs what it publishes and the run checks it.
class HostileServerTest : public ::testing::Test {
  protected:
    // One key pair serves the whole suite, made once in its own folder. It must stand before a
    // fixture is built, because each fixture hands publisher_.get() to its server.
    static void SetUpTestSuite() {
        keys_ = std::make_unique<TempDir>();
        publisher_ = std::make_unique<velmora::testing::MinisignKey>(keys_->path(), "publisher");
    }
    static void TearDownTestSuite() {
        // Released before the folder it was made in.
        publisher_.reset();
        keys_.reset();
    }

    // Each call is a complete run against whatever is published and set at that moment, so calling
    // it twice in a test shows what the second run makes of the folder the first one left.
    Outcome run() { return run_patch(server.settings(), game.string(), kGame, {}); }
    // For the manifest reader's own cases: with a signature, no such body is ever read.
    Outcome run_unsigned() {
        RunSettings settings = server.settings();
        settings.manifest_public_key.clear();
        return run_patch(settings, game.string(), kGame, {});
    }

    static inline std::unique_ptr<TempDir> keys_;
    static inline std::unique_ptr<velmora::testing::MinisignKey> publisher_;

    TempDir temp;
    // Declared after `temp`, whose path it is built from. The folder is not created here, which
    // lets tests check that a run refused early has not created it either.
    fs::path game = temp.path() / "game";
    HostilePatchServer server{publisher_.get()};
};

TEST_F(HostileServerTest, ManifestsThatAreNotManifestsEndTheRunWithATextAndNoCrash) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Apart from the first two kinds of failure at the top level, the bodies are complete
    // manifests with one thing wrong, so a refusal can be laid to that one thing: in the fourth,
    // total_files and files agree and only the unknown member "x" is 100 arrays deep.
    const std::vector<Case> cases = {
        {"number outside double range", "1e999"},
        {"number outside double range in a member", R"({"version":"r","total_files":1e999,"files":[]})"},
        {"60,000 nested arrays", std::string(60000, '[') + std::string(60000, ']')},
        {"deep value of an unknown member", R"({"version":"r","total_files":0,"files":[],"x":)" +
                                                std::string(100, '[') + std::string(100, ']') + "}"},
        {"invalid UTF-8", "{\"version\":\"\xff\",\"total_files\":0,\"files\":[]}"},
    };
    for (const auto& [name, body] : cases) {
        // The body is captured by value, because the handler stays in the fixture's server after
        // this loop and its list are gone.
        server.set_manifest_handler([body](HostileReply& reply) { answer(reply, body); });
        const Outcome outcome = run_unsigned();
        EXPECT_FALSE(outcome.ok()) << name;
        EXPECT_TRUE(outcome.text().starts_with("Falha ao processar manifesto: "))
            << name << ": " << outcome.text();
        // The run must end before it creates the game folder.
        EXPECT_FALSE(fs::exists(game)) << name;
    }
}

// On Linux ru_maxrss is in KiB. It is the highest value the process has reached and never falls,
// so the difference of two calls shows only growth beyond the earlier peak. The test's server
// lives in the same process and is counted too.
long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(HostileServerTest, ManifestBodiesStopAtTheCapWithoutFillingMemory) {
    const std::string too_large = "Falha ao processar manifesto: the manifest is larger than 64 MiB";
    server.publish({});  // signed: the manifest is read whole, up to the cap, before its signature is checked
    // Endless, without a length: within the 2 s it is given, loopback would bring gigabytes.
    const long peak_before = peak_resident_kib();
    server.set_manifest_handler(
        [](HostileReply& reply) { endless_chunked(reply, std::string(64ULL * 1024, ' ')); });
    // The cap, not the clock, must stop it: on a loaded machine 64 MiB may take longer than the usual 2 s.
    auto patient = server.settings();
    patient.wait_limit = std::chrono::seconds(60);
    EXPECT_EQ(run_patch(patient, game.string(), kGame, {}), Outcome::failure(too_large));
    // The extra 16 MiB allow for what the sockets had already taken in when the client stopped
    // reading. This is the first run of the test, so the running total needs no starting value
    // taken off.
    EXPECT_LT(server.http().bytes_sent(), kMaxManifestBytes + 16 * kMiB);
    // 400 * 1024 KiB is 400 MiB, several times the 64 MiB cap: room for buffers that grow by
    // copying, yet far below what an unbounded read would gather.
    EXPECT_LT(peak_resident_kib() - peak_before, 400 * 1024) << "KiB more at the peak";

    // Announced as 1 GiB up front.

    const std::uint64_t before = server.http().bytes_sent();
    // bytes_sent() keeps counting across runs, hence the value taken before this one. The server
    // does try to send the full body, so a client that read on to the cap would push the
    // difference past 16 MiB.
    server.set_manifest_handler([](HostileReply& reply) {
        if (reply.head(200, "OK", {{"Content-Length", std::to_string(1ULL << 30)}})) {
            const std::string block(64ULL * 1024, ' ');
            while (reply.write(block)) {
            }
        }
        reply.close();
    });
    EXPECT_EQ(run(), Outcome::failure(too_large));
    EXPECT_LT(server.http().bytes_sent() - before, 16 * kMiB) << "refused on its length, before its body";
}

TEST_F(HostileServerTest, FileBodyIsCutOffAtItsListedSize) {
    // A 13-byte entry whose server never stops sending.
    const std::string content = "13 bytes long";
    server.publish({{"small.bin", content}, {"after.bin", "fine"}});
    server.set_file_handler([](const HostileRequest& request, HostileReply& reply, const std::string& body) {
        if (request.target.ends_with("small.bin")) {
            endless_chunked(reply, std::string(16ULL * 1024, 'x'));
        } else {
            answer(reply, body);
        }
    });
    // An older version of the target. It must survive the failed download, which shows that the
    // new content is not written over the target while it is still arriving.
    write_file(game / "small.bin", "old");

    EXPECT_EQ(run(), Outcome::failure(failed(1, 2)));
    EXPECT_EQ(read_file(game / "small.bin"), "old");
    // Listed after the endless file, so it arrives only if that one is given up and the run goes
    // on.
    EXPECT_EQ(read_file(game / "after.bin"), "fine");
    EXPECT_TRUE(partials_below(game).empty()) << "content past the listed size is no prefix to resume";
    EXPECT_LT(server.http().bytes_sent(), 16 * kMiB);
}

TEST_F(HostileServerTest, DripAndHeaderDribblingFailUnderTheMinimumRate) {
    // 1 KiB per second is the floor here (30 s in the product): a byte every 100 ms, or one header line every
    // 300 ms, never reaches it, though each keeps well inside the 2 s wait for the next byte.
    const std::string content = pattern(4096);
    server.publish({{"drip.bin", content}, {"dribble.bin", content}, {"good.bin", "ok"}});
    // At one byte every 100 ms the 4096 bytes would need nearly seven minutes, at about 10 bytes
    // per second against a floor of 1024. A line such as "X-Line-0: x" is 13 bytes with its line
    // end, which every 300 ms makes about 43 bytes per second.
    server.set_file_handler([](const HostileRequest& request, HostileReply& reply, const std::string& body) {
        if (request.target.ends_with("drip.bin")) {
            reply.head(200, "OK", {{"Content-Length", std::to_string(body.size())}}) &&
                reply.drip(body, 1, 100ms);
            reply.close();
        } else if (request.target.ends_with("dribble.bin")) {
            if (reply.write("HTTP/1.1 200 OK\r\n")) {
                // The blank line that ends a header block is never sent, so the client gets no
                // body to measure; the floor has to hold for header bytes as well. The loop ends
                // when a write fails.
                for (int line = 0; reply.write("X-Line-" + std::to_string(line) + ": x\r\n"); ++line) {
                    reply.pause(300ms);
                }
            }
            reply.close();
        } else {
            answer(reply, body);
        }
    });

    const Outcome dripped = run();
    EXPECT_EQ(dripped, Outcome::failure(failed(2, 3))) << dripped.text();
    EXPECT_FALSE(fs::exists(game / "drip.bin"));
    EXPECT_FALSE(fs::exists(game / "dribble.bin"));
    EXPECT_EQ(read_file(game / "good.bin"), "ok");

    // The manifest request, dribbled the same way, ends the run as a failed connection.
    server.set_manifest_handler([](HostileReply& reply) {
        if (reply.write("HTTP/1.1 200 OK\r\n")) {
            while (reply.write("X-Slow: x\r\n") && reply.pause(300ms)) {
            }
        }
        reply.close();
    });
    const Outcome outcome = run();
    EXPECT_TRUE(outcome.text().starts_with("Falha de conexão em ")) << outcome.text();
}

TEST_F(HostileServerTest, SignatureRepliesAreCappedAndTimedLikeTheManifest) {
    server.publish({{"a.txt", "a"}});
    // The address the second failure must name. It tells a signature that could not be fetched
    // from a manifest that could not, since both texts start the same way.
    const std::string signature_address =
        server.settings().server_base + "/patches/" + kGame + "/" + std::string(kManifestSignatureName);
    server.set_signature_handler(
        [](HostileReply& reply) { endless_chunked(reply, std::string(64ULL * 1024, ' ')); });
    // A signature that is too long refuses the manifest, while one that arrives too slowly, below,
    // counts as a failed connection.
    EXPECT_EQ(run(), Outcome::failure(
                         "Manifesto recusado: assinatura inválida (the signature is larger than 16 KiB)."));
    // The first 64 KiB chunk is already past the 16 KiB cap; the rest of the margin is for data
    // the sockets accept before the client closes.
    EXPECT_LT(server.http().bytes_sent(), 16 * kMiB);

    server.set_signature_handler([](HostileReply& reply) {
        if (reply.write("HTTP/1.1 200 OK\r\n")) {
            while (reply.write("X-Slow: x\r\n") && reply.pause(300ms)) {
            }
        }
        reply.close();
    });
    const Outcome outcome = run();
    EXPECT_TRUE(outcome.text().starts_with("Falha de conexão em " + signature_address + ": "))
        << outcome.text();
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(HostileServerTest, InterruptedDownloadResumesWithARangeRequest) {
    // A partial as a killed run leaves it: a prefix of the file, under the entry's partial name.
    struct Case {
        const char* name;
        std::size_t partial_size;
        bool wrong_prefix;
        bool server_honours_ranges;
        std::optional<std::string> expected_first_range;  // of the first request; nullopt: no Range
        std::size_t expected_requests;
    };
    const std::string content = pattern(300000);
    // The first case resumes at 120000 and receives the other 180000 bytes. In the second the
    // whole file comes back in answer to the same request, so one request is still enough. In the
    // third, 400000 bytes can't be a prefix of 300000, so no range is asked for. In the last the
    // joined file has the wrong digest, and a second request without a range fetches it whole.
    const std::vector<Case> cases = {
        {"ranges honoured", 120000, false, true, "bytes=120000-", 1},
        {"ranges ignored: starts over", 120000, false, false, "bytes=120000-", 1},
        {"partial longer than the file", 400000, false, true, std::nullopt, 1},
        {"partial of other content: resumed, then fetched again whole", 120000, true, true, "bytes=120000-",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path target_folder = folder.path() / "data";
        const Entry entry{"data/big.bin", content};
        // A server and a folder for each case, so that request counts start at zero. It has no
        // publisher, so these runs carry no key.
        HostilePatchServer patch_server;
        patch_server.publish({entry});
        if (c.server_honours_ranges) {
            patch_server.set_file_handler(honour_ranges);
        }
        // Must describe the entry just as the manifest lists it: the partial's name is derived
        // from it, and under another name the run would not find the planted file.
        const ServerFile listed{entry.path, content.size(), std::nullopt, sha256_hex(content)};
        std::string prefix = c.partial_size <= content.size()
                                 ? content.substr(0, c.partial_size)
                                 : content + std::string(c.partial_size - content.size(), 'z');
        if (c.wrong_prefix) {
            // Position 1000 lies in the part that a resume does not fetch again, and pattern()
            // yields letters only, so the "#" certainly differs and only a check of the finished
            // file can show it.
            prefix[1000] = '#';
        }
        write_file(target_folder / partial_name(listed), prefix);

        EXPECT_EQ(run_patch(patch_server.settings(), folder.path().string(), kGame, {}),
                  Outcome::success(summary(1)));
        EXPECT_EQ(read_file(target_folder / "big.bin"), content);
        EXPECT_TRUE(partials_below(folder.path()).empty());
        const auto requests = patch_server.file_requests();
        ASSERT_EQ(requests.size(), c.expected_requests);
        EXPECT_EQ(requests.front().header("Range"), c.expected_first_range);
        if (requests.size() > 1) {
            EXPECT_EQ(requests.back().header("Range"), std::nullopt);
        }
    }
}

TEST_F(HostileServerTest, KilledRunLeavesAPartialThatTheNextRunCompletes) {
    const std::string content = pattern(4 * kMiB);
    server.publish({{"archive/big.pak", content}});
    // Atomic because the server's callback uses it. exchange() returns the old value, so just one
    // request gets half the file, even if two came together; later ones are served with ranges.
    std::atomic<bool> first{true};
    server.set_file_handler(
        [&first](const HostileRequest& request, HostileReply& reply, const std::string& body) {
            if (first.exchange(false)) {
                // Half the file, then silence until the client is gone.
                reply.head(200, "OK", {{"Content-Length", std::to_string(body.size())}}) &&
                    reply.write(std::string_view(body).substr(0, body.size() / 2));
                while (reply.pause(50ms)) {
                }
                return;
            }
            honour_ranges(request, reply, body);
        });

    // The tool runs as a process of its own because SIGKILL would otherwise end the test itself.
    // It gets the server and the key, but not the short limits of settings().
    std::vector<std::string> arguments = {VELMORA_PATCH_TOOL,
                                          "--server",
                                          server.settings().server_base,
                                          "--public-key",
                                          server.settings().manifest_public_key,
                                          game.string(),
                                          kGame};
    // posix_spawn wants an array of char* closed by a null pointer. The pointers lead into
    // `arguments`, which must stay unchanged until the child has been started.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // Returns an error number instead of setting errno. The file actions are released before the
    // check, so a failed start does not leave them behind.
    const int spawned = posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    // Wait until half the file stands on disk, then kill the run as a crash or a power cut would.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::uintmax_t on_disk = 0;
    // on_disk is set back to 0 on each pass, so it reflects the latest look and not an earlier
    // one. The folder is tested first because partials_below() throws when it is missing, as it is
    // until the run creates it.
    while (on_disk < content.size() / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        on_disk = 0;
        if (fs::exists(game / "archive")) {
            for (const auto& partial : partials_below(game)) {
                on_disk = fs::file_size(partial);
            }
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, so a failure here leaves no process
    // behind. The server sent exactly half, 2 MiB, so the partial can't be larger.
    ASSERT_EQ(on_disk, content.size() / 2);

    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(read_file(game / "archive/big.pak"), content);
    const auto requests = server.file_requests();
    // One request from the killed run and one from the run that completes it, which asks for
    // "bytes=2097152-".
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(content.size() / 2) + "-");
    EXPECT_TRUE(partials_below(game).empty());
}

TEST_F(HostileServerTest, StalePartialsAreRemovedAndFreshOnesKept) {
    // current.bin already has the listed content, so only stale.bin counts as updated.
    server.publish({{"kept/current.bin", "same"}, {"kept/stale.bin", "new"}});
    write_file(game / "kept/current.bin", "same");
    const ServerFile stale{"kept/stale.bin", 3, std::nullopt, sha256_hex("new")};
    const fs::path unlisted = game / "kept" / (std::string(kPartialPrefix) + std::string(32, 'a') + ".part");
    write_file(unlisted, "left by a file no longer listed");
    // The stale entry's own partial, a week and a day old: not trusted, fetched again from the start.
    write_file(game / "kept" / partial_name(stale), "ne");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
    fs::last_write_time(game / "kept" / partial_name(stale), old);
    // Has the suffix of a partial but not the prefix, so the cleaning must leave it alone.
    write_file(game / "kept/unrelated.part", "not ours");
    // Records of partials without a digest go with them: the unlisted one's, one whose partial is gone, one
    // cut off while it was written.
    write_file(partial_record_path(unlisted), "velmora-partial-1 - 0\n");
    const fs::path gone = game / "kept" / (std::string(kPartialPrefix) + std::string(32, 'c') + ".part");
    write_file(partial_record_path(gone), "velmora-partial-1 - 0\n");
    write_file(game / "kept" / (partial_record_path(gone).filename().string() + ".new"), "velmora-part");
    write_file(game / "kept/unrelated.kept", "not ours either");
    server.set_file_handler(honour_ranges);

    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(read_file(game / "kept/stale.bin"), "new");
    EXPECT_EQ(server.file_requests().at(0).header("Range"), std::nullopt);
    // The exact listing shows both sides at once: partials and records are gone, and files that
    // only resemble them still stand.
    EXPECT_EQ(files_below(game),
              (std::set<std::string>{"kept/current.bin", "kept/stale.bin", "kept/unrelated.part",
                                     "kept/unrelated.kept", std::string(kAcceptedManifestName)}));
}

TEST_F(HostileServerTest, SymlinksLeadingOutOfTheFolderAreNeverWrittenThrough) {
    const fs::path outside = temp.path() / "outside";
    write_file(outside / "victim.dll", "precious");
    write_file(outside / "linked.exe", "precious too");
    // Named like a partial the run would clear from its own folder. It must survive, so the
    // cleaning may not go through the "plugins" link.
    const std::string foreign_partial = std::string(kPartialPrefix) + std::string(32, 'b') + ".part";
    write_file(outside / foreign_partial, "not the run's to remove");
    fs::create_directories(game / "inside");
    fs::create_directory_symlink(outside, game / "plugins");          // a folder leading out
    fs::create_symlink(outside / "linked.exe", game / "client.exe");  // a file leading out
    fs::create_directory_symlink(game / "inside", game / "alias");    // a folder that stays inside
    server.publish({{"plugins/victim.dll", "replaced"},
                    {"plugins/new/created.dll", "created"},
                    {"client.exe", "replaced"},
                    {"alias/ok.bin", "fine"}});

    // The two entries below "plugins" and client.exe fail. "alias" is a link as well but leads to
    // a folder inside the game folder, so its entry is installed: where a link leads decides, not
    // that it is one.
    EXPECT_EQ(run(), Outcome::failure(failed(3, 4)));
    EXPECT_EQ(read_file(outside / "victim.dll"), "precious");
    EXPECT_EQ(read_file(outside / "linked.exe"), "precious too");
    // The link has to be noticed before parent folders are created, or "new" would appear outside
    // even though its file is then refused.
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_TRUE(fs::is_symlink(game / "client.exe"));
    EXPECT_EQ(read_file(game / "inside/ok.bin"), "fine");
    // Besides the files checked above, this would show a partial or a record left outside by a
    // refused entry.
    EXPECT_EQ(files_below(outside), (std::set<std::string>{"victim.dll", "linked.exe", foreign_partial}));
}

TEST_F(HostileServerTest, FifoAtATargetsPlaceIsNeverOpened) {
    fs::create_directories(game);
    ASSERT_EQ(::mkfifo((game / "hashed.bin").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((game / "plain.bin").c_str(), 0644), 0);
    // The `false` leaves out the digest of plain.bin, so the two entries cover both ways of
    // deciding whether a target is current, with a digest and without.
    server.publish({{"hashed.bin", "content"}, {"plain.bin", "other", false}});

    // Opening either FIFO for reading would wait for a writer that never comes. (A signed manifest lists no
    // entry without a digest.)
    EXPECT_EQ(run_unsigned(), Outcome::success(summary(2)));
    // Reading the content back shows that files have taken the place of the FIFOs.
    EXPECT_EQ(read_file(game / "hashed.bin"), "content");
    EXPECT_EQ(read_file(game / "plain.bin"), "other");
}

TEST_F(HostileServerTest, LongestFileNamesAreInstalled) {
    // 255 bytes is the usual limit for one name on Linux. A temporary name made by adding to the
    // target's name would go past it, and the download could not even start.
    const std::vector<Entry> entries = {{std::string(255, 'n'), "longest"},
                                        {"folder/" + std::string(240, 'm') + ".bin", "long"}};
    server.publish(entries);
    EXPECT_EQ(run(), Outcome::success(summary(2)));
    for (const auto& entry : entries) {
        EXPECT_EQ(read_file(game / entry.path), entry.content) << entry.path.size();
    }
    // The second run must find both files current; 0 shows that nothing is fetched again.
    EXPECT_EQ(run(), Outcome::success(summary(0)));
}

TEST_F(HostileServerTest, EntriesNamingNoFileAreNotExamined) {
    // The first four name the folder itself or a folder in it. They count neither as updated nor
    // as failed, and no request is made for them, so the run succeeds with one file.
    server.publish({{"", "x"}, {".", "x"}, {"folder/", "x"}, {"folder\\", "x"}, {"real.bin", "y"}});
    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(files_below(game), (std::set<std::string>{"real.bin", std::string(kAcceptedManifestName)}));
    EXPECT_EQ(server.file_requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::patcher
