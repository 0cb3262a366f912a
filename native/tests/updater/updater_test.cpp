/*
 * Runs the updater against a real HTTP server on the loopback interface, from fetching the
 * manifest to handing the installer over. A test first sets the server's answer, then builds an
 * Updater from settings() and calls check(); the offer that comes back feeds download() or
 * download_and_install(), with a RecordingLauncher in place of a real installer start. Server
 * threads and the test thread share the canned answers and the request log under one mutex. The
 * signing keys live for the whole suite, while the server and the temporary folder are new for
 * each test.
 */
#include "velmora/updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "test_http_server.h"
#include "test_support.h"
#include "velmora/app/config.h"
#include "velmora/net/http_client.h"

namespace velmora::updater {
namespace {

using nlohmann::json;
using testing::bytes_of;

// Looks like a Debian package only at its start: the 8-byte archive magic, one 60-byte member
// header and the 4-byte member "2.0\n". With the filler that makes 40072 bytes, enough for the
// format check but not an installable package.
std::string deb_installer() {
    return std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n") +
           std::string(40000, 'x');  // several pieces on the wire
}

// What the update server saw of one request.
struct SeenRequest {
    std::string path;
    httplib::Params params;
    std::string accept;
    std::string user_agent;
};

// An update server on a free local port: the manifest answer is set per test, installers are served from
// memory.
class UpdateServer {
  public:
    // Registers the routes before the listening thread starts, so no request can arrive while a
    // handler is still missing.
    UpdateServer() {
        server_.Get("/launcher/update.json",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        std::lock_guard lock(mutex_);
                        record(request);
                        response.status = manifest_status_;
                        // With an empty body no content is set at all, which gives the 204 answer
                        // its proper shape.
                        if (!manifest_body_.empty()) {
                            response.set_content(manifest_body_, "application/json");
                        }
                    });
        server_.Get(R"(/files/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            // Recorded before the lookup, so a request for a file that does not exist shows up in
            // the log as well.
            record(request);
            // The capture group holds what follows "/files/", which is the name that was given to
            // serve().
            const auto file = files_.find(request.matches[1]);
            if (file == files_.end()) {
                response.status = 404;
                return;
            }
            response.set_content(file->second, "application/octet-stream");
        });
        // Serves the same bytes as /files/launcher.deb but without a Content-Length header. These
        // requests are not recorded, so seen() does not show them.
        server_.Get("/chunked.deb", [this](const httplib::Request&, httplib::Response& response) {
            std::string body;
            {
                std::lock_guard lock(mutex_);
                // Needs an earlier serve("launcher.deb", ...), because at() throws when the name
                // is absent.
                body = files_.at("launcher.deb");
            }
            // The provider runs after this handler has returned, so it owns a copy of the body and
            // needs neither the lock nor files_.
            response.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    // Called repeatedly with the number of bytes sent so far. A body of 40072
                    // bytes goes out as nine pieces of 4096 and one of 3208; the call after that
                    // finds offset equal to the size and ends the stream.
                    if (offset < body.size()) {
                        sink.write(body.data() + offset, std::min<std::size_t>(4096, body.size() - offset));
                    } else {
                        sink.done();
                    }
                    return true;
                });
        });
        // Binding happens on the constructing thread, so the port is known before base() can be
        // called. Port selection is left to the system, which lets several test runs work side by
        // side.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the loop is running, so that neither a first request nor an early stop()
        // comes before it.
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ~UpdateServer() {
        // listen_after_bind() returns only once the server is stopped, so join() would block
        // forever if it came first. Joining here also ends the thread before the members that the
        // handlers use are destroyed.
        server_.stop();
        thread_.join();
    }
    // The handlers hold the address of this object, so a copy would be served by handlers that
    // still work on the original.
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Stays in force for all later requests until the next call. Status and body change under one
    // lock, so a request cannot see the new status with the old body.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        manifest_status_ = status;
        manifest_body_ = std::move(body);
    }
    void serve(const std::string& name, std::string content) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(content);
    }
    // Returns a copy, so the caller can inspect the requests without holding the lock.
    [[nodiscard]] std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    // The caller must already hold mutex_. Locking it again here would lock a non-recursive mutex
    // twice on one thread.
    void record(const httplib::Request& request) {
        seen_.push_back({request.path, request.params, request.get_header_value("Accept"),
                         request.get_header_value("User-Agent")});
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards the four members below it. It is mutable because seen() is const and still has to
    // lock.
    mutable std::mutex mutex_;
    int manifest_status_ = 204;
    std::string manifest_body_;
    std::map<std::string, std::string> files_;
    std::vector<SeenRequest> seen_;
};

// Stands in for the real start of an installer: it notes the command and gives back a result fixed
// at construction, success by default.
class RecordingLauncher final : public InstallerLauncher {
  public:
    explicit RecordingLauncher(std::expected<void, std::string> answer = {}) : answer_(std::move(answer)) {}
    std::expected<void, std::string> launch(const InstallerCommand& command) override {
        // Noted even when the answer is an error, so a test can tell a failed start from one that
        // was not attempted.
        started.push_back(command);
        return answer_;
    }
    std::vector<InstallerCommand> started;

  private:
    std::expected<void, std::string> answer_;
};

class UpdaterTest : public ::testing::Test {
  protected:
    // Keys are made once and reused, since no test changes them. Teardown runs in reverse, with
    // the folder released last.
    static void SetUpTestSuite() {
        keys_ = std::make_unique<testing::TempDir>();
        release_ = std::make_unique<testing::MinisignKey>(keys_->path(), "release");
        other_ = std::make_unique<testing::MinisignKey>(keys_->path(), "other");
    }
    static void TearDownTestSuite() {
        other_.reset();
        release_.reset();
        keys_.reset();
    }

    // Target and installer kind are fixed values and not those of the host, so the expected keys
    // and file names are the same on every platform the tests run on.
    Settings settings(std::string target = "linux", std::string bundle_type = "deb") const {
        Settings result;
        // This is plain http, and allow_plain_http is left at its default here. The checks in this
        // fixture get through only while that default is true.
        result.endpoint = server_.base() + "/launcher/update.json";
        result.public_key = release_->public_key_base64();
        result.current_version = "0.1.0";
        result.product_name = "Velmora Launcher";
        result.target = std::move(target);
        result.arch = "x86_64";
        result.bundle_type = std::move(bundle_type);
        result.wait_limit = std::chrono::seconds(20);
        // A folder of its own per test is what lets entries_in_temp() read zero as "nothing was
        // left behind".
        result.temp_root = temp_.path();
        return result;
    }

    // Publishes `installer` signed by `key` under a platforms manifest for `platform_key`, and checks.
    UpdateOffer publish_and_check(const std::string& installer, const testing::MinisignKey& key,
                                  const std::string& version = "0.2.0") {
        // The signature is made over the same bytes that are served, so verification depends only
        // on which key was passed. A second call replaces both the file and the manifest.
        server_.serve("launcher.deb", installer);
        server_.answer(200, json{{"version", version},
                                 {"platforms",
                                  {{"linux-x86_64-deb",
                                    {{"url", server_.base() + "/files/launcher.deb"},
                                     {"signature", key.sign_base64(installer)}}}}}}
                                .dump());
        const auto offer = Updater(settings()).check();
        // Three outcomes are possible: an error, success without an offer, and an offer.
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
        // here and an empty offer lets the test carry on.
        EXPECT_TRUE(offer.has_value() && offer.value()) << (offer.has_value() ? "no offer" : offer.error());
        return offer.has_value() && offer.value() ? *offer.value() : UpdateOffer{};
    }

    // Counts direct entries only; a default-constructed iterator marks the end of the folder.
    [[nodiscard]] std::size_t entries_in_temp() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(temp_.path()), {}));
    }

    static inline std::unique_ptr<testing::TempDir> keys_;
    static inline std::unique_ptr<testing::MinisignKey> release_;
    static inline std::unique_ptr<testing::MinisignKey> other_;
    UpdateServer server_;
    testing::TempDir temp_;
};

TEST_F(UpdaterTest, NoUpdateIsDueForANoContentAnswerOrAVersionNotAbove) {
    // With 0.1.0 installed, a leading "v" and build metadata make no difference to the order, and
    // 0.1.0-rc.2 ranks below the release it precedes.
    const std::vector<std::pair<int, std::string>> answers = {
        {204, ""},
        {200, R"({"version":"v0.1.0","url":"u","signature":"s"})"},
        {200, R"({"version":"0.1.0","url":"u","signature":"s"})"},
        {200, R"({"version":"0.1.0+rebuild","url":"u","signature":"s"})"},
        {200, R"({"version":"0.1.0-rc.2","url":"u","signature":"s"})"},
        {200, R"({"version":"0.0.9","platforms":{}})"},  // no entry needed when nothing is due
    };
    for (const auto& [status, body] : answers) {
        server_.answer(status, body);
        const auto result = Updater(settings()).check();
        // Having nothing to offer is a success that holds an empty optional, not an error, so the
        // two levels are checked separately.
        ASSERT_TRUE(result.has_value()) << body << ": " << result.error();
        EXPECT_FALSE(result.value()) << body;
    }
}

TEST_F(UpdaterTest, OffersANewerVersionFromThePlainPlatformKey) {
    // Only the key without the installer kind is published; it is the fallback after the kind's key.
    for (const auto& [target, bundle] : {std::pair{"linux", "deb"}, std::pair{"windows", "nsis"}}) {
        // Built inside the loop because the platform key contains the target. The darwin entry is
        // a decoy that must not be picked.
        const std::string body =
            json{{"version", "v0.1.1"},
                 {"notes", "Novidades"},
                 {"pub_date", "2024-06-01T10:00:00.000+00:00"},
                 {"platforms",
                  {{std::string(target) + "-x86_64", {{"url", "http://cdn/x"}, {"signature", "c2ln"}}},
                   {"darwin-x86_64", {{"url", "http://cdn/mac"}, {"signature", "bWFj"}}}}}}
                .dump();
        server_.answer(200, body);
        const auto result = Updater(settings(target, bundle)).check();
        ASSERT_TRUE(result.has_value()) << target << ": " << result.error();
        ASSERT_TRUE(result.value()) << target;
        const auto& offer = *result.value();
        EXPECT_EQ(offer.download_url, "http://cdn/x");
        // This is no real signature. check() only passes the text on; verification waits until the
        // installer has been downloaded.
        EXPECT_EQ(offer.signature, "c2ln");
        // The offer reports normalized values: "v0.1.1" loses its prefix, and the date drops its
        // zero fraction and writes the zero offset as "Z". rawJson still carries the manifest as
        // it was sent.
        EXPECT_EQ(offer.to_json(), (json{{"available", true},
                                         {"currentVersion", "0.1.0"},
                                         {"version", "0.1.1"},
                                         {"date", "2024-06-01T10:00:00Z"},
                                         {"body", "Novidades"},
                                         {"rawJson", json::parse(body)}}));
    }
}

TEST_F(UpdaterTest, OffersTheFlatFormAndSendsItsHeaders) {
    server_.answer(200, R"({"version":"0.2.0","url":"http://cdn/l.deb","signature":"c2ln"})");
    auto custom = settings();
    // Placeholders count in plain and in percent-encoded form, with hex digits in either case:
    // "%7B%7Barch%7D%7D" and "%7b%7bbundle_type%7d%7d" are both replaced.
    custom.endpoint += "?v={{current_version}}&t={{target}}&a=%7B%7Barch%7D%7D&b=%7b%7bbundle_type%7d%7d";
    const auto result = Updater(custom).check();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result.value());
    EXPECT_EQ(result.value()->download_url, "http://cdn/l.deb");
    const auto json_offer = result.value()->to_json();
    // Optional fields missing from the manifest are left out of the JSON altogether, not written
    // as null.
    EXPECT_FALSE(json_offer.contains("date"));
    EXPECT_FALSE(json_offer.contains("body"));

    const auto seen = server_.seen();
    // One check makes exactly one request. The assertion also protects the seen[0] accesses below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_EQ(seen[0].user_agent, "velmora-launcher-updater/0.1.0");
    // Dereferences the result of find() directly, so it may only be asked for parameters that the
    // endpoint above contains.
    const auto param = [&](const char* key) { return seen[0].params.find(key)->second; };
    EXPECT_EQ(param("v"), "0.1.0");
    EXPECT_EQ(param("t"), "linux");
    EXPECT_EQ(param("a"), "x86_64");
    EXPECT_EQ(param("b"), "deb");
}

TEST_F(UpdaterTest, ResolvesAMissingInstallerKindAsUnknown) {
    auto custom = settings("linux", "");
    // Needs no server, since resolve_endpoint() only builds text. A name it does not know, such as
    // {{other}}, stays as written.
    custom.endpoint = "http://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/{{other}}";
    EXPECT_EQ(resolve_endpoint(custom), "http://h/linux/x86_64/unknown/0.1.0/{{other}}");
    // The word "unknown" fills the URL only. Without an installer kind there is no
    // "linux-x86_64-unknown" key, just the plain one.
    EXPECT_EQ(custom.platform_keys(), std::vector<std::string>{"linux-x86_64"});
    // Order matters: the key with the installer kind comes first, so its entry wins when a
    // manifest has both.
    EXPECT_EQ(settings("windows", "nsis").platform_keys(),
              (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST_F(UpdaterTest, CheckFailures) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The first case has a readable body under status 500, so the status alone must decide. In the
    // last one 0.2.0 is newer and an entry is needed; the message lists the keys that were tried,
    // in order.
    const Case cases[] = {
        {500, R"({"version":"0.2.0"})", "Could not fetch a valid release JSON from the remote"},
        {404, "", "Could not fetch a valid release JSON from the remote"},
        {301, "", "Could not fetch a valid release JSON from the remote"},
        {200, R"({"version":"0.2.0","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {200, R"({"url":"u","signature":"s"})", "missing field `version`"},
        {200, R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"2024-06-01"})",
         "invalid value for `pub_date`: expected `T` between the date and the time"},
        {200, R"({"version":"0.2.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})",
         "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the "
         "response "
         "`platforms` object"},
    };
    for (const auto& [status, body, error] : cases) {
        server_.answer(status, body);
        const auto result = Updater(settings()).check();
        // Stops the test here, because error() may not be read from a result that holds a value.
        ASSERT_FALSE(result.has_value()) << status << " " << body;
        EXPECT_EQ(result.error(), error) << status << " " << body;
    }

    server_.answer(200, "<html>not json</html>");
    const auto not_json = Updater(settings()).check();
    ASSERT_FALSE(not_json.has_value());
    // Only the start is compared, since the rest of the text comes from the JSON parser.
    EXPECT_TRUE(not_json.error().starts_with("the updater response is not valid JSON: ")) << not_json.error();
}

TEST_F(UpdaterTest, RefusesPlainHttpWhenNotAllowedAndReportsAnUnreachableServer) {
    auto strict = settings();
    strict.allow_plain_http = false;
    const auto refused = Updater(strict).check();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The configured updater endpoint must use a secure protocol like `https`.");
    // The refusal has to come before any connection is made, so the server must not have seen a
    // request.
    EXPECT_TRUE(server_.seen().empty());

    // A port that was free a moment ago: nothing listens there.
    auto unreachable = settings();
    unreachable.endpoint = "http://127.0.0.1:" + std::to_string(velmora::testing::refused_port()) + "/u.json";
    // Wine reports a refused connection only once the connect wait runs out.
    unreachable.wait_limit = std::chrono::seconds(2);
    const auto failed = Updater(unreachable).check();
    ASSERT_FALSE(failed.has_value());
    // The expected text is built from the endpoint by the same helper the network code offers, so
    // this pins the kind of failure and the URL but not the wording.
    EXPECT_EQ(failed.error(), net::failure(net::FailureKind::request, unreachable.endpoint).text);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndHandsOverTheInstaller) {
    const auto offer = publish_and_check(deb_installer(), *release_);
    std::vector<json> events;
    RecordingLauncher launcher;
    // One call covers the whole path: download with progress events, signature check, file in
    // temp_root, then the launcher.
    const auto outcome =
        Updater(settings())
            .download_and_install(
                offer, [&](const DownloadEvent& event) { events.push_back(event.to_json()); }, launcher);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    const std::filesystem::path& installed = outcome.value();
    // The name is put together from the product name, the offered version and an ending that suits
    // the package.
    EXPECT_EQ(installed.filename(), "Velmora Launcher-0.2.0-installer.deb");
    EXPECT_EQ(testing::read_text(installed), deb_installer());
    ASSERT_EQ(launcher.started.size(), 1u);
    // The launcher must be given the very file whose path is returned, the one compared byte for
    // byte above.
    EXPECT_EQ(launcher.started[0].program, installed);

    // Started, at least one Progress and Finished. Fewer events would leave the loop below with
    // nothing to check.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(),
              (json{{"event", "Started"}, {"data", {{"contentLength", deb_installer().size()}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    std::uint64_t received = 0;
    // Skips the first and the last event. How the bytes are split depends on the network, so only
    // the sum of the pieces, 40072, is fixed.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, deb_installer().size());

    const auto seen = server_.seen();
    // The manifest was fetched first, so the last request is the download. It asks for binary data
    // but sends the same user agent.
    EXPECT_EQ(seen.back().path, "/files/launcher.deb");
    EXPECT_EQ(seen.back().accept, "application/octet-stream");
    EXPECT_EQ(seen.back().user_agent, "velmora-launcher-updater/0.1.0");
}

TEST_F(UpdaterTest, ReportsAnUnknownLengthWhenTheServerGivesNone) {
    auto offer = publish_and_check(deb_installer(), *release_);
    // Only the address changes. The chunked route sends the same bytes, so the signature in the
    // offer still fits.
    offer.download_url = server_.base() + "/chunked.deb";
    std::vector<json> events;
    const auto installer = Updater(settings()).download(offer, [&](const DownloadEvent& event) {
        events.push_back(event.to_json());
    });
    ASSERT_TRUE(installer.has_value()) << installer.error();
    EXPECT_EQ(installer.value(), bytes_of(deb_installer()));
    // An unknown length is reported as an explicit null and not as 0, which would read as an empty
    // file.
    EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
}

TEST_F(UpdaterTest, RejectsAnInstallerSignedByAnotherKey) {
    // The offer is still made, because check() does not look at who signed. The wrong key only
    // shows once download_and_install() verifies the bytes.
    const auto offer = publish_and_check(deb_installer(), *other_);
    RecordingLauncher launcher;
    // The empty callback means that progress is not reported; the updater has to cope without one.
    const auto outcome = Updater(settings()).download_and_install(offer, {}, launcher);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("the update was signed with another key")) << outcome.error();
    // Verification comes before anything is started or kept on disk, so a refused installer leaves
    // neither a launch nor a file.
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_EQ(entries_in_temp(), 0u);
}

TEST_F(UpdaterTest, DownloadFailures) {
    auto offer = publish_and_check(deb_installer(), *release_);
    offer.download_url = server_.base() + "/files/gone.deb";
    std::vector<json> events;
    RecordingLauncher launcher;
    const auto missing =
        Updater(settings())
            .download_and_install(
                offer, [&](const DownloadEvent& event) { events.push_back(event.to_json()); }, launcher);
    EXPECT_EQ(missing, std::unexpected("Download request failed with status: 404 Not Found"));
    // The status is judged before Started is sent, so a failed request produces no events at all.
    EXPECT_TRUE(events.empty());

    // Correctly signed, but not a Debian package.
    const std::string script = "#!/bin/sh\necho not an installer\n";
    // Signing with the release key gets the script past verification, which leaves the format
    // check as the only thing that can stop it.
    const auto unknown =
        Updater(settings()).download_and_install(publish_and_check(script, *release_), {}, launcher);
    EXPECT_EQ(unknown, std::unexpected("invalid updater binary format"));
    // The same launcher served both attempts, so this covers the missing file as well as the
    // script.
    EXPECT_TRUE(launcher.started.empty());
    EXPECT_EQ(entries_in_temp(), 0u);
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartLeavesTheLauncherRunningWithTheReason) {
    const auto offer = publish_and_check(deb_installer(), *release_);
    // The launcher hands this text back and the updater must return it unchanged, with nothing
    // added around it. On Linux it reads "Permission denied (os error 13)".
    const std::string reason =
        std::string(std::strerror(EACCES)) + " (os error " + std::to_string(EACCES) + ")";
    RecordingLauncher launcher{std::unexpected(reason)};
    const auto outcome = Updater(settings()).download_and_install(offer, {}, launcher);
    EXPECT_EQ(outcome, std::unexpected(reason));
    // The start was tried once and not repeated after the failure.
    EXPECT_EQ(launcher.started.size(), 1u);
}

// Checks the values used outside the tests, which settings() above replaces for the most part.
TEST(UpdaterDefaults, FollowTheCompiledInConfiguration) {
    const auto defaults = Settings::defaults();
    EXPECT_EQ(defaults.endpoint, config::server_base() + "/launcher/update.json");
    EXPECT_TRUE(defaults.allow_plain_http);
    EXPECT_EQ(defaults.public_key, config::kUpdatePublicKey);
    EXPECT_EQ(defaults.current_version, config::kVersion);
#ifdef _WIN32
    // The kind in the first key follows the platform the code is built for, so the expectation has
    // to be chosen at compile time too.
    EXPECT_EQ(defaults.platform_keys(), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
#else
    EXPECT_EQ(defaults.platform_keys(), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
#endif
    EXPECT_EQ(defaults.wait_limit, std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace velmora::updater
