/*
 * Tests how a patch run treats signed manifests, from the text of the trusted comment up to whole
 * runs against a local server. The first tests check the comment's strict format and which paths
 * count as the accepted record. The fixture then publishes entries, signs their manifest with one
 * of two keys and runs the patcher trusting only the publisher's key. An accepted manifest updates
 * the game folder and moves its record of the newest publication; a refused one must leave the
 * folder as it was and fetch no game file.
 */
#include "velmora/patcher/signed_manifest.h"

#include <gtest/gtest.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>  // before windows.h, for the test server
#include <windows.h>
// clang-format on
#endif

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patch_fixture.h"
#include "velmora/patcher/patch_run.h"
#include "velmora/testing/minisign_key.h"

namespace velmora::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using testing::Entry;
using testing::PatchServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using velmora::testing::MinisignKey;

// Cut to whole seconds because the trusted comment carries no fractions; a finer time would not
// compare equal once written and read back.
sys_seconds now() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string summary(std::size_t count) {
    return "Verificação concluída. " + std::to_string(count) + " arquivo(s) atualizado(s).";
}

// Every file below `folder` with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    // A run may leave the game folder uncreated, so a missing folder counts as one without files.
    if (!fs::exists(folder)) {
        return contents;
    }
    for (const std::string& name : testing::files_below(folder)) {
        contents[name] = read_file(folder / name);
    }
    return contents;
}

TEST(TrustedComment, ReadsWhatItWritesAndNothingLooser) {
    // The two times lie 2592000 seconds apart, which is 30 days, hence 16 December and 15 January
    // at the same hour.
    const ManifestClaims claims{"lineage2_h5", sys_seconds(1765868400s), sys_seconds(1768460400s)};
    const std::string comment = trusted_comment(claims);
    EXPECT_EQ(
        comment,
        "velmora-manifest game=lineage2_h5 published=2025-12-16T07:00:00Z expires=2026-01-15T07:00:00Z");
    EXPECT_EQ(read_trusted_comment(comment), claims);
    // The last second of a leap day must be taken, while 29 February 2025 is among the refused
    // texts below because that year has none.
    EXPECT_EQ(read_utc_text("2024-02-29T23:59:59Z"), sys_seconds(1709251199s));

    // Apart from the first, which lacks the leading word, each text departs from the valid form in
    // one respect: a field missing, a doubled space, fields swapped, a field added, a game name
    // with path characters or none, an impossible date or hour, a space for the T, an offset for
    // the Z, and an expiry equal to the publication time.
    const std::vector<std::string> refused = {
        "velmora test release",
        "velmora-manifest game=lineage2_h5 published=2025-12-16T07:00:00Z",
        "velmora-manifest game=lineage2_h5  published=2025-12-16T07:00:00Z expires=2026-01-15T07:00:00Z",
        "velmora-manifest game=lineage2_h5 expires=2026-01-15T07:00:00Z published=2025-12-16T07:00:00Z",
        "velmora-manifest game=lineage2_h5 published=2025-12-16T07:00:00Z expires=2026-01-15T07:00:00Z x=1",
        "velmora-manifest game=../x published=2025-12-16T07:00:00Z expires=2026-01-15T07:00:00Z",
        "velmora-manifest game= published=2025-12-16T07:00:00Z expires=2026-01-15T07:00:00Z",
        "velmora-manifest game=a published=2025-02-29T07:00:00Z expires=2026-01-15T07:00:00Z",
        "velmora-manifest game=a published=2025-12-16T24:00:00Z expires=2026-01-15T07:00:00Z",
        "velmora-manifest game=a published=2025-12-16 07:00:00Z expires=2026-01-15T07:00:00Z",
        "velmora-manifest game=a published=2025-12-16T07:00:00+01:00 expires=2026-01-15T07:00:00Z",
        "velmora-manifest game=a published=2025-12-16T07:00:00Z expires=2025-12-16T07:00:00Z",
    };
    for (const auto& comment_text : refused) {
        EXPECT_FALSE(read_trusted_comment(comment_text)) << comment_text;
    }
}

TEST(AcceptedRecord, NamesTheRecordWhereverAnEntryCouldPutIt) {
    // Letter case, a leading "./" or ".\" and the ".new" suffix all still count as the record, so
    // an entry cannot reach it by another spelling. The same name in a subfolder, or with another
    // suffix, is an ordinary file.
    for (const char* path : {".velmora-accepted-manifest", "./.velmora-accepted-manifest",
                             ".\\.VELMORA-Accepted-Manifest", ".velmora-accepted-manifest.new"}) {
        EXPECT_TRUE(names_accepted_record(path)) << path;
    }
    for (const char* path :
         {"system/.velmora-accepted-manifest", ".velmora-accepted-manifest.old", "L2.exe"}) {
        EXPECT_FALSE(names_accepted_record(path)) << path;
    }
}

// The run against a server that publishes signed manifests.
class SignedPatchRunTest : public ::testing::Test {
  protected:
    // The key pairs are made once and shared by all tests of the suite; the server and folders are
    // ordinary members, so each test gets new ones.
    static void SetUpTestSuite() {
        keys_ = std::make_unique<TempDir>();
        publisher_ = std::make_unique<MinisignKey>(keys_->path(), "publisher");
        stranger_ = std::make_unique<MinisignKey>(keys_->path(), "stranger");
    }
    // The keys go before the folder they were made in.
    static void TearDownTestSuite() {
        stranger_.reset();
        publisher_.reset();
        keys_.reset();
    }

    // Publishes `entries` with a manifest signed by `key` with these claims.
    void publish(const std::vector<Entry>& entries, const ManifestClaims& claims, const MinisignKey& key) {
        server.publish(entries);
        manifest = testing::manifest_json(entries);
        // The signature covers the text from manifest_json, so it matches only while the server
        // hands out those same bytes. The text stays in `manifest` so that a test can alter it
        // after signing.
        server.set_signature(key.sign(manifest, trusted_comment(claims)));
    }
    void publish(const std::vector<Entry>& entries, sys_seconds published = now() - 1h) {
        publish(entries, claims_at(published), *publisher_);
    }
    static ManifestClaims claims_at(sys_seconds published) {
        return {PatchServer::kGame, published, published + std::chrono::days(30)};
    }

    // Every run trusts the publisher's key alone, whoever signed, which is what makes a manifest
    // signed by `stranger_` foreign.
    Outcome run() {
        RunSettings settings = server.settings();
        settings.manifest_public_key = publisher_->public_key_base64();
        return run_patch(settings, game.string(), PatchServer::kGame, {});
    }

    // Counts the requests for game files among the targets the server lists, leaving out those for
    // the manifest and its signature. Tests that run more than once compare the count before and
    // after.
    [[nodiscard]] std::size_t file_requests() {
        std::size_t count = 0;
        for (const auto& target : server.targets()) {
            count += target.find("/files/") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    static inline std::unique_ptr<TempDir> keys_;
    static inline std::unique_ptr<MinisignKey> publisher_;
    static inline std::unique_ptr<MinisignKey> stranger_;

    TempDir temp;
    // Declared after `temp`, whose path it needs while being initialised. The fixture never
    // creates this folder, so a test can tell whether a run did.
    fs::path game = temp.path() / "game";
    PatchServer server;
    std::string manifest;
};

TEST_F(SignedPatchRunTest, SignedManifestPatchesAndIsRecordedAsTheNewestAccepted) {
    const sys_seconds published = now() - 1h;
    publish({{"system/L2.exe", "client 1"}, {"data.bin", "data 1"}}, published);
    EXPECT_EQ(run(), Outcome::success(summary(2)));
    EXPECT_EQ(read_file(game / "system/L2.exe"), "client 1");
    EXPECT_EQ(newest_accepted(game, PatchServer::kGame), published);

    // A newer publication is taken and moves the record on; a run over a current folder changes nothing.
    publish({{"system/L2.exe", "client 2"}, {"data.bin", "data 1"}}, published + 10min);
    // Only system/L2.exe differs from what is installed, so one file is updated, not two.
    EXPECT_EQ(run(), Outcome::success(summary(1)));
    EXPECT_EQ(read_file(game / "system/L2.exe"), "client 2");
    // The same manifest is served again, so a publication time equal to the recorded one has to be
    // accepted; only an older one is refused.
    EXPECT_EQ(run(), Outcome::success(summary(0)));
    EXPECT_EQ(newest_accepted(game, PatchServer::kGame), published + 10min);
    // The record is the launcher's own: never reported, fetched or removed as a game file.
    EXPECT_EQ(snapshot(game).size(), 3U);
    EXPECT_TRUE(fs::exists(game / kAcceptedManifestName));
}

TEST_F(SignedPatchRunTest, AnEntryNamingTheRecordIsPassedOver) {
    const sys_seconds published = now() - 1h;
    publish({{"a.txt", "a"}, {std::string(kAcceptedManifestName), "velmora-manifest game=lineage2_h5 ..."}},
            published);
    EXPECT_EQ(run(), Outcome::success(summary(1)));
    // The server is new in this test, so one request in total means a.txt was fetched and the
    // entry naming the record was not.
    EXPECT_EQ(file_requests(), 1U);
    EXPECT_EQ(newest_accepted(game, PatchServer::kGame), published);
}

TEST_F(SignedPatchRunTest, RefusedManifestsChangeNothingInTheFolder) {
    const std::vector<Entry> installed = {{"system/L2.exe", "client 2"}, {"keep.txt", "kept"}};
    // Replaces a file that is installed and omits keep.txt, so if such a manifest were applied the
    // new client would show up in the snapshot.
    const std::vector<Entry> hostile = {{"system/L2.exe", "someone else's client"}};
    const sys_seconds accepted = now() - 1h;
    const std::string refused = "Manifesto recusado: ";
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string text;
    };
    // The cases run in order against one server and one folder, so each publishes its own manifest
    // and signature state rather than relying on what the case before left behind.
    const std::vector<Case> cases = {
        {"one byte changed",
         [&] {
             publish(hostile, claims_at(accepted + 1min), *publisher_);
             std::string changed = manifest;
             // `find` gives the position of the opening quote, so 2 further on is the digit: "r1"
             // becomes "r2". Length and JSON syntax stay intact, leaving the signature as the
             // thing that no longer fits.
             changed[changed.find("\"r1\"") + 2] = '2';
             server.set_manifest(changed);
         },
         refused + "assinatura inválida (the manifest signature does not match the manifest)."},
        {"another game's valid signature",
         [&] {
             // The right key and a current period, so the game name is the only ground for
             // refusal.
             publish(hostile, {"sorrel_rework", accepted + 1min, accepted + 1h}, *publisher_);
         },
         refused + "a assinatura é de outro jogo (sorrel_rework)."},
        {"valid but older than the accepted one",
         [&] { publish(hostile, claims_at(accepted - 1s), *publisher_); },
         refused + "publicado em " + utc_text(accepted - 1s) + ", mais antigo que o já aceito nesta pasta (" +
             utc_text(accepted) + ")."},
        {"expired",
         [&] {
             publish(hostile, {PatchServer::kGame, accepted - 2h, now() - 1s}, *publisher_);
         },
         ""},  // the text names the expiry, filled in below
        {"another key", [&] { publish(hostile, claims_at(accepted + 1min), *stranger_); }, ""},
        {"no signature",
         [&] {
             publish(hostile, claims_at(accepted + 1min), *publisher_);
             server.set_signature(std::nullopt);
         },
         refused + "o servidor não publicou a assinatura (HTTP 404 Not Found)."},
        {"a comment that claims nothing",
         [&] {
             // Signed directly, because the fixture's `publish` always writes a well-formed
             // trusted comment. The key is the trusted one, so the refusal is about the comment's
             // text.
             server.publish(hostile);
             server.set_signature(publisher_->sign(testing::manifest_json(hostile), "velmora test release"));
         },
         refused + "assinatura inválida (the trusted comment does not name a game, a publication time and an "
                   "expiry)."},
        {"a length without a digest",
         [&] {
             publish({{"system/L2.exe", "someone else's", false}}, claims_at(accepted + 1min), *publisher_);
         },
         refused + "a entrada system/L2.exe não tem digest SHA-256."},
    };

    // This run sets the starting point: it installs both files and records `accepted`, the time
    // the older manifest is measured against.
    publish(installed, accepted);
    ASSERT_EQ(run(), Outcome::success(summary(2)));
    // Taken after the successful run, so it holds the record too, and a refused manifest that
    // moved the record would fail the comparison.
    const auto before = snapshot(game);
    for (const auto& [name, serve, text] : cases) {
        serve();
        const std::size_t requests_before = file_requests();
        const Outcome outcome = run();
        EXPECT_FALSE(outcome.ok()) << name;
        // An empty text means that only the common prefix is checked here; the full expiry message
        // is pinned down in ExpiryIsNamedInTheRefusal.
        if (!text.empty()) {
            EXPECT_EQ(outcome.text(), text) << name;
        } else {
            EXPECT_TRUE(outcome.text().starts_with(refused)) << name << ": " << outcome.text();
        }
        EXPECT_EQ(file_requests(), requests_before) << name;
        EXPECT_EQ(snapshot(game), before) << name;
    }

    // A refused first run does not even make the game folder.
    fs::remove_all(game);
    publish(hostile, claims_at(accepted), *stranger_);
    EXPECT_TRUE(
        run().text().starts_with(refused + "assinatura inválida (the manifest was signed with another key"));
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(SignedPatchRunTest, ExpiryIsNamedInTheRefusal) {
    // Fixed once, so the signed claim and the expected message name the same second. With a new
    // folder there is no earlier record that could cause a different refusal.
    const sys_seconds expired = now() - 1s;
    publish({{"a.txt", "a"}}, {PatchServer::kGame, expired - 1h, expired}, *publisher_);
    EXPECT_EQ(run(),
              Outcome::failure("Manifesto recusado: a assinatura expirou em " + utc_text(expired) + "."));
}

}  // namespace
}  // namespace velmora::patcher
