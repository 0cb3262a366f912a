/*
 * Checks that the members a registry holds in memory and the files on disk agree at the right
 * moments: after explicit, automatic and closing saves, after failed writes, and after reloads and
 * resets. A test loads a file to get an id, changes members through that id, then reads the raw
 * file or opens it with a second registry over the same key. The fixture's writes log and pool
 * show how often automatic saving wrote, and its events list collects change notices. Tests that
 * must control when the file is written load it with manual_saves().
 */
#include "velmora/store/store_registry.h"

#include <gtest/gtest.h>
#ifdef _WIN32
// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on
#else
#include <sys/resource.h>
#endif

#include <cctype>
#include <cerrno>
#include <csignal>
#include <thread>

#include "store_test_support.h"
#include "velmora/platform/system_error.h"

namespace velmora::store {
namespace {

using testing::folder_entries;
using testing::read_file;
using testing::write_file;

// Nested on purpose, with texts at different depths that the tests can search for in the raw file.
Json sample_session() {
    return {{"token", "tok-7f3a-secret"},
            {"user", {{"display_name", "Ana Souza"}, {"velmora_coins", 120}}},
            {"games", Json::array({{{"game_id", "lineage2_h5"}, {"game_raw_token", "raw-9c1e"}}})}};
}

// The file text with each protected value (prefix and base64) replaced by "<sealed>".
std::string mask_protected(std::string text) {
    // The opening quote is part of the search text, so the prefix matches only at the start of a
    // JSON string.
    const std::string prefix = "\"" + std::string(kProtectedPrefix);
    // By the next search the prefix at start has been replaced, so moving on by one character
    // cannot find the same value twice.
    for (auto start = text.find(prefix); start != std::string::npos; start = text.find(prefix, start + 1)) {
        auto end = start + prefix.size();
        // Stops at the first character outside the base64 alphabet, normally the closing quote.
        // The cast is needed because isalnum is undefined for negative char values.
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 ||
                                     text[end] == '+' || text[end] == '/' || text[end] == '=')) {
            ++end;
        }
        // Keeps both quotes: with the opening one at 10 and the closing one at 50, it replaces 50
        // - 10 - 1 = 39 characters, from 11 to 49.
        text.replace(start + 1, end - start - 1, "<sealed>");
    }
    return text;
}

class StoreFileTest : public ::testing::Test, protected testing::StoreFixture {};

TEST_F(StoreFileTest, FirstSaveCreatesFolderAndWritesOneProtectedMemberPerLine) {
    // The nested folder does not exist yet; the save has to create it.
    auto registry = make_registry(data_dir() / "nested");
    const auto id = registry->load("secure_session.json", manual_saves());
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(registry->set(id.value(), "velmora_session", sample_session()).has_value());
    ASSERT_TRUE(registry->set(id.value(), "lang", "pt").has_value());
    ASSERT_TRUE(registry->save(id.value()).has_value());

    const std::string text = read_file(data_dir() / "nested" / "secure_session.json");
    // Members are written sorted by key, so lang comes first although it was set last. The whole
    // session object becomes a single sealed string, and its inner keys do not show either.
    EXPECT_EQ(mask_protected(text), "{\n  \"lang\": \"<sealed>\",\n  \"velmora_session\": \"<sealed>\"\n}");
    for (const char* secret : {"tok-7f3a-secret", "raw-9c1e", "Ana Souza"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    // Another process (a fresh registry and protector over the same key) reads the plain values back.
    auto reader = make_registry(data_dir() / "nested");
    const auto reopened = reader->load("secure_session.json");
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reader->get(reopened.value(), "velmora_session").value(), sample_session());
    EXPECT_EQ(reader->get(reopened.value(), "lang").value(), Json("pt"));

    ASSERT_TRUE(registry->remove(id.value(), "velmora_session").value());
    ASSERT_TRUE(registry->remove(id.value(), "lang").value());
    ASSERT_TRUE(registry->save(id.value()).has_value());
    // A store without members is saved as an empty object, and the file stays in place.
    EXPECT_EQ(read_file(data_dir() / "nested" / "secure_session.json"), "{}");
}

TEST_F(StoreFileTest, MissingOrDamagedFileOpensEmptyAndStaysUntilTheNextSave) {
    // No content means that no text is written first. That holds for both missing and directory,
    // which the name tells apart below.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"missing", std::nullopt}, {"empty", ""},     {"not json", "{\"velmora_session\": "},
        {"array", "[1, 2]"},       {"text", "\"x\""}, {"directory", std::nullopt},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const auto folder = data_dir() / name;
        const auto file = folder / "secure_session.json";
        if (content) {
            write_file(file, *content);
        } else if (std::string(name) == "directory") {
            // Puts a folder where the store file should be, so opening it as a file cannot work.
            std::filesystem::create_directories(file);
        }
        auto registry = make_registry(folder);
        const auto id = registry->load("secure_session.json", manual_saves());
        ASSERT_TRUE(id.has_value()) << id.error();
        EXPECT_EQ(registry->length(id.value()).value(), 0u);
        // The outer value() unwraps the result of the call, and the inner has_value says whether
        // the key exists. An absent key is not an error.
        EXPECT_FALSE(registry->get(id.value(), "velmora_session").value().has_value());
        ASSERT_TRUE(registry->set(id.value(), "velmora_session", sample_session()).has_value());
        // The missing and directory cases have no earlier text to compare, so they end after the
        // change in memory.
        if (content) {
            // Neither loading nor setting has touched the damaged file; it can still be recovered
            // by hand until the save below replaces it.
            EXPECT_EQ(read_file(file), *content);
            ASSERT_TRUE(registry->save(id.value()).has_value());
            EXPECT_NE(read_file(file), *content);
        }
    }
}

TEST_F(StoreFileTest, OneStoreAndHandlePerResolvedPath) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json", manual_saves());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(registry->load("secure_session.json").value(), id.value());
    // No folder named sub was created here, so the path has to resolve even though that part does
    // not exist.
    EXPECT_EQ(registry->load("sub/../secure_session.json").value(), id.value());
    EXPECT_EQ(registry->load((data_dir() / "secure_session.json").string()).value(), id.value());
    EXPECT_EQ(registry->find("secure_session.json"), id.value());
    // Looking up a path does not open it: other.json is unknown here and gets an id only from the
    // load that follows.
    EXPECT_FALSE(registry->find("other.json").has_value());
    const auto other = registry->load("other.json");
    EXPECT_NE(other.value(), id.value());

    // A second open neither reads the file again nor loses what is only in memory.
    ASSERT_TRUE(registry->set(id.value(), "k", 1).has_value());
    // Changes the file behind the registry's back. Memory holds 1 and the file 2, so the value
    // read below shows which of them the second load used.
    write_file(data_dir() / "secure_session.json", R"({"k": 2})");
    ASSERT_TRUE(registry->load("secure_session.json").has_value());
    EXPECT_EQ(registry->get(id.value(), "k").value(), Json(1));

    EXPECT_FALSE(registry->load("").has_value());
}

TEST_F(StoreFileTest, CloseWritesAPendingChangeAndForgetsTheHandle) {
    auto registry = make_registry(data_dir());
    LoadOptions slow;
    // Far longer than the test runs, so the data found after reopening can only have been written
    // by close.
    slow.auto_save = std::chrono::minutes(10);
    const auto id = registry->load("secure_session.json", slow).value();
    ASSERT_TRUE(registry->set(id, "velmora_session", sample_session()).has_value());
    ASSERT_TRUE(registry->close(id).has_value());

    const auto get = registry->get(id, "velmora_session");
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error(), "Store with resource id " + std::to_string(id) + " not found");
    EXPECT_FALSE(registry->find("secure_session.json").has_value());
    // The id is already gone, so closing it twice is an error and not a silent success.
    EXPECT_FALSE(registry->close(id).has_value());

    const auto reopened = registry->load("secure_session.json").value();
    // Ids are not reused here, so an old id cannot suddenly point at the newly opened store.
    EXPECT_NE(reopened, id);
    EXPECT_EQ(registry->get(reopened, "velmora_session").value(), sample_session());
}

TEST_F(StoreFileTest, ChangesInABurstGiveOneAutomaticWriteAfterTheLast) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json").value();
    ASSERT_TRUE(registry->set(id, "first", 1).has_value());
    // The pause has to stay shorter than the automatic save delay, so that the second change
    // arrives while the first timer is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(registry->set(id, "second", 2).has_value());
    const auto second_set = testing::WriteLog::Clock::now();

    ASSERT_TRUE(writes.wait_for(1));
    // Measured from the second change. A timer that kept running from the first would fire about
    // 50 ms too early and fail this check.
    EXPECT_GE(writes.times().front() - second_set, kDefaultAutoSaveDelay);
    // join() returns once no timer is left, so a second write would be counted here.
    pool.join();
    EXPECT_EQ(writes.times().size(), 1u);

    auto reader = make_registry(data_dir());
    const auto reopened = reader->load("secure_session.json").value();
    // The one write has to contain both changes, not only the one that started the timer.
    EXPECT_EQ(reader->length(reopened).value(), 2u);
}

TEST_F(StoreFileTest, ExplicitSaveCancelsThePendingAutomaticWrite) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json").value();
    ASSERT_TRUE(registry->set(id, "velmora_session", sample_session()).has_value());
    ASSERT_TRUE(registry->save(id).has_value());
    // Lets a leftover timer run out before counting. The explicit save is the one write expected;
    // a timer that was not cancelled would add a second.
    pool.join();
    EXPECT_EQ(writes.times().size(), 1u);
}

TEST_F(StoreFileTest, SaveIntoAFolderThatCannotBeCreatedGivesTheSystemErrorAndKeepsTheChange) {
    // A regular file where a folder should be stops root as well as any other user.
    write_file(temp.path() / "blocker", "x");
    auto registry = make_registry(temp.path() / "blocker" / "data");
    const auto id = registry->load("secure_session.json", manual_saves());
    // Loading succeeds although the folder cannot exist, because a file that cannot be read opens
    // as an empty store. The trouble shows only on saving.
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(registry->set(id.value(), "velmora_session", sample_session()).has_value());

    const auto saved = registry->save(id.value());
    EXPECT_FALSE(saved.has_value());
#ifdef _WIN32
    EXPECT_EQ(saved.error(), platform::system_error_text(ERROR_ALREADY_EXISTS));  // a file holds the name
#else
    // On POSIX the path runs through a regular file, which is reported as ENOTDIR.
    EXPECT_EQ(saved.error(), platform::system_error_text(ENOTDIR));
#endif
    // The change stays in memory after the failed save, so a later save can still write it.
    EXPECT_EQ(registry->get(id.value(), "velmora_session").value(), sample_session());
}

#ifndef _WIN32
// Lowers the largest file this process may write, as a full disk would stop it half way. Resource limits
// are POSIX; store_registry_win32_test.cpp makes the replacement fail on Windows instead.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with EFBIG, which the code under test can report.
        previous_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit goes down. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal handler returns, so no write in between can hit
        // the limit with the default action in force.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly while the original
    // still needs them lowered.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    sighandler_t previous_handler_;
};

TEST_F(StoreFileTest, AWriteThatFailsHalfWayLeavesTheOldFileWholeAndNoTemporaryFile) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json", manual_saves()).value();
    ASSERT_TRUE(registry->set(id, "velmora_session", sample_session()).has_value());
    ASSERT_TRUE(registry->save(id).has_value());
    const std::string before = read_file(data_dir() / "secure_session.json");

    // 64 * 1024 = 65536 bytes, well above the limit of 4096 set below, so the new file cannot be
    // written in full.
    ASSERT_TRUE(registry->set(id, "big", std::string(std::size_t{64} * 1024, 'x')).has_value());
    // Declared outside the block so the result outlives the limit; the checks and their output
    // then run with the normal limit back in place.
    std::expected<void, std::string> saved;
    {
        FileSizeLimit limit(4096);
        saved = registry->save(id);
    }
    EXPECT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), platform::system_error_text(EFBIG));
    // Sealing uses a fresh nonce, so even rewriting the same values would change the text. Equal
    // text means the old file was never replaced.
    EXPECT_EQ(read_file(data_dir() / "secure_session.json"), before);
    // The half-written data must be cleaned up too, which leaves the store file as the only entry.
    EXPECT_EQ(folder_entries(data_dir()), std::vector<std::string>{"secure_session.json"});
}
#endif

TEST_F(StoreFileTest, UnserialisableValueIsRejectedAndTheFileKept) {
    auto registry = make_registry(data_dir());
    const auto id = registry->load("secure_session.json", manual_saves()).value();
    // Saving the empty store first puts a known text on disk, so the last check can tell whether
    // the failed save touched it.
    ASSERT_TRUE(registry->save(id).has_value());
    // These two bytes are not valid UTF-8, which JSON text cannot hold. The set accepts them, and
    // the error comes only when the store is turned into text.
    ASSERT_TRUE(registry->set(id, "bad", std::string("\xff\xfe")).has_value());

    const auto saved = registry->save(id);
    EXPECT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("Failed to serialize store. ")) << saved.error();
    // The fixed beginning must be followed by the actual reason, not stand alone.
    EXPECT_GT(saved.error().size(), std::string("Failed to serialize store. ").size());
    EXPECT_EQ(read_file(data_dir() / "secure_session.json"), "{}");
}

TEST_F(StoreFileTest, SaveAllWritesEveryOpenStoreEvenWhenOneFails) {
    write_file(temp.path() / "blocker", "x");
    auto registry = make_registry(data_dir());
    const auto session = registry->load("secure_session.json", manual_saves()).value();
    // Opened between the two good stores. Whether stores are saved in the order they were opened
    // or the reverse, stopping at this failure would leave one of the others unwritten.
    const auto blocked =
        registry->load((temp.path() / "blocker" / "s.json").string(), manual_saves()).value();
    const auto settings = registry->load("settings.json", manual_saves()).value();
    ASSERT_TRUE(registry->set(blocked, "a", 1).has_value());
    ASSERT_TRUE(registry->set(session, "velmora_session", sample_session()).has_value());
    ASSERT_TRUE(registry->set(settings, "theme", "dark").has_value());

    // Gives the test nothing to check directly, so the outcome is read from the files with a
    // second registry.
    registry->save_all();

    auto reader = make_registry(data_dir());
    EXPECT_EQ(reader->get(reader->load("secure_session.json").value(), "velmora_session").value(),
              sample_session());
    EXPECT_EQ(reader->get(reader->load("settings.json").value(), "theme").value(), Json("dark"));
}

TEST_F(StoreFileTest, EveryChangeIsAnnounced) {
    auto registry = make_registry(data_dir());
    LoadOptions options = manual_saves();
    // The default matters for the last events: reset goes back to it, while clear removes it as
    // well.
    options.defaults = {{"lang", "pt"}};
    const auto id = registry->load("secure_session.json", options).value();

    ASSERT_TRUE(registry->set(id, "velmora_session", sample_session()).has_value());
    ASSERT_TRUE(registry->remove(id, "velmora_session").value());
    ASSERT_FALSE(registry->remove(id, "velmora_session").value());  // absent: no event
    ASSERT_TRUE(registry->set(id, "lang", "en").has_value());
    ASSERT_TRUE(registry->set(id, "extra", true).has_value());
    ASSERT_TRUE(registry->reset(id).has_value());
    ASSERT_TRUE(registry->clear(id).has_value());

    // Builds the notice for one member. A removed member is announced with a null value and exists
    // set to false.
    auto change = [&](const char* key, Json value, bool exists) {
        return Json{{"resourceId", id}, {"key", key}, {"value", std::move(value)}, {"exists", exists}};
    };
    // Seven calls give seven notices, though not one each: removing the absent key gives none, and
    // reset gives two, dropping extra and then putting lang back to pt. The default filled in at
    // load is not announced.
    const std::vector<Json> expected = {
        change("velmora_session", sample_session(), true),
        change("velmora_session", nullptr, false),
        change("lang", "en", true),
        change("extra", true, true),
        change("extra", nullptr, false),
        change("lang", "pt", true),
        change("lang", nullptr, false),
    };
    // Comparing whole lists also checks the order and that nothing extra was sent.
    EXPECT_EQ(events, expected);
}

TEST_F(StoreFileTest, DefaultsAndLoadOptions) {
    write_file(data_dir() / "s.json", R"({"lang": "es", "velmora_session": {"token": "t"}})");
    auto registry = make_registry(data_dir());
    LoadOptions options = manual_saves();
    options.defaults = {{"lang", "pt"}, {"volume", 3}};
    const auto id = registry->load("s.json", options).value();
    EXPECT_EQ(registry->get(id, "lang").value(), Json("es"));  // the file wins over defaults
    // The file has no volume, so the default fills the gap.
    EXPECT_EQ(registry->get(id, "volume").value(), Json(3));

    ASSERT_TRUE(registry->reset(id).has_value());
    // Reset leaves exactly the defaults: lang goes from es back to pt, and velmora_session, which
    // has no default, disappears.
    EXPECT_EQ(registry->entries(id).value(),
              (std::vector<std::pair<std::string, Json>>{{"lang", "pt"}, {"volume", 3}}));

    LoadOptions replace = manual_saves();
    replace.defaults = {{"lang", "en"}};
    replace.override_defaults = true;
    // The store is already open, so the same id comes back, but the new defaults take the place of
    // the old ones. The next reset therefore no longer brings volume back.
    ASSERT_EQ(registry->load("s.json", replace).value(), id);
    ASSERT_TRUE(registry->reset(id).has_value());
    EXPECT_EQ(registry->keys(id).value(), std::vector<std::string>{"lang"});

    LoadOptions fresh = manual_saves();
    // The store starts empty even though its file has a member; the file itself is left alone, as
    // the reload further down relies on it.
    fresh.create_new = true;
    write_file(data_dir() / "u.json", R"({"a": 1})");
    const auto ignored = registry->load("u.json", fresh).value();
    EXPECT_EQ(registry->length(ignored).value(), 0u);

    // reload takes the file's contents back, and refuses a file that is not an object.
    ASSERT_TRUE(registry->set(ignored, "b", 2).has_value());
    ASSERT_TRUE(registry->reload(ignored).has_value());
    // The unsaved b is gone and only a from the file is left, so reload replaces the members
    // instead of merging them.
    EXPECT_EQ(registry->values(ignored).value(), std::vector<Json>{Json(1)});
    write_file(data_dir() / "u.json", "[]");
    EXPECT_FALSE(registry->reload(ignored).has_value());
    // A refused reload keeps the members that were there before, here the single a.
    EXPECT_EQ(registry->length(ignored).value(), 1u);
}

TEST(StoreLoadOptionsTest, FromPageOptions) {
    struct Case {
        const char* options;
        bool ok;
        // Cases that leave this out expect the default delay; nullopt expects automatic saving to
        // be off.
        std::optional<std::chrono::milliseconds> auto_save = kDefaultAutoSaveDelay;
    };
    // autoSave may be a boolean or a whole number of milliseconds that is not negative, so -5, 1.5
    // and a string are refused. Null options mean the same as an empty object, but an array is
    // refused. A serializer name given as null counts as not given.
    const std::vector<Case> cases = {
        {"null", true},
        {"{}", true},
        {R"({"autoSave": false})", true, std::nullopt},
        {R"({"autoSave": true})", true, kDefaultAutoSaveDelay},
        {R"({"autoSave": 250, "createNew": true, "overrideDefaults": false})", true,
         std::chrono::milliseconds(250)},
        {R"({"defaults": {"a": 1}, "serializeFnName": null})", true},
        {R"({"autoSave": -5})", false},
        {R"({"autoSave": 1.5})", false},
        {R"({"autoSave": "100"})", false},
        {R"({"defaults": [1]})", false},
        {R"({"createNew": "yes"})", false},
        {R"({"serializeFnName": "toml"})", false},
        {R"({"deserializeFnName": "toml"})", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto parsed = LoadOptions::from_json(Json::parse(c.options));
        // The message asks for the error only when parsing failed, since a successful result has
        // none to read.
        ASSERT_EQ(parsed.has_value(), c.ok) << (parsed.has_value() ? "" : parsed.error());
        // Refused options have no parsed value, so the delay in those cases is never compared.
        if (c.ok) {
            EXPECT_EQ(parsed.value().auto_save, c.auto_save);
        }
    }
    const auto refused = LoadOptions::from_json(Json::parse(R"({"serializeFnName": "toml"})"));
    EXPECT_EQ(refused.error(), "Store option serializeFnName is not supported: store files are always JSON");
}

}  // namespace
}  // namespace velmora::store
