/*
 * Checks how store values are sealed on POSIX systems: with a key file, through a whole registry,
 * and when the desktop's Secret Service cannot be reached. protect_value turns a JSON value into a
 * string that begins with kProtectedPrefix, and unprotect_value takes it back with a protector
 * that has the same key. The tests therefore build several protectors over one key file to stand
 * for later launches. Tests that depend on the D-Bus environment change it through ScopedEnv,
 * which has to stay alive for as long as the lookups run.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "store_test_support.h"
#include "velmora/store/protection.h"

namespace velmora::store {
namespace {

using testing::read_file;
using testing::write_file;

class StoreProtectionTest : public ::testing::Test, protected testing::StoreFixture {};

TEST_F(StoreProtectionTest, SealingRoundTripsWithAFreshNonceAndRejectsForeignOrAlteredData) {
    auto protector = make_aes_gcm_protector(make_key_file_provider(key_file()));
    const Json value = {{"token", "tok-1"}, {"n", 5}};
    // The same value is sealed twice under one key. Only the nonce can make the two results
    // differ, and both must still open.
    const auto first = protect_value(*protector, value);
    const auto second = protect_value(*protector, value);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first.value().get<std::string>().starts_with(kProtectedPrefix));
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(unprotect_value(*protector, first.value()), value);
    EXPECT_EQ(unprotect_value(*protector, second.value()), value);

    // A second protector over the same key file reads it; one over another key does not.
    EXPECT_EQ(unprotect_value(*make_aes_gcm_protector(make_key_file_provider(key_file())), first.value()),
              value);
    auto stranger = make_aes_gcm_protector(make_key_file_provider(temp.path() / "other.key"));
    EXPECT_FALSE(unprotect_value(*stranger, first.value()).has_value());

    std::string altered = first.value().get<std::string>();
    // An A becomes B and anything else becomes A, so the character always changes yet stays within
    // the base64 alphabet. The text can still decode, which leaves the authentication tag to catch
    // the change.
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    // Besides the altered text, these are a body that is not base64, one of only five bytes, which
    // cannot hold an AES-GCM nonce and a 16 byte tag, and a prefix with nothing after it.
    for (const std::string& stored :
         {altered, std::string(kProtectedPrefix) + "!!not base64!!",
          std::string(kProtectedPrefix) + "c2hvcnQ=", std::string(kProtectedPrefix)}) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(unprotect_value(*protector, stored).has_value());
    }
}

TEST_F(StoreProtectionTest, KeyFileIsPrivateAndADamagedOneRefusesToWriteInTheClear) {
    auto protector = make_aes_gcm_protector(make_key_file_provider(key_file()));
    // Sealing is what creates the key file, so this has to come before the stat call.
    ASSERT_TRUE(protector->seal("x").has_value());
    struct stat status {};
    ASSERT_EQ(::stat(key_file().c_str(), &status), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, static_cast<off_t>(kKeySize));
    // A single entry also shows that creating the key left no temporary file beside it.
    EXPECT_EQ(testing::folder_entries(key_file().parent_path()), std::vector<std::string>{"store.key"});

    write_file(key_file(), "short");
    auto registry = make_registry(data_dir());  // a new protector meets the damaged key
    const auto id = registry->load("secure_session.json", manual_saves()).value();
    // Setting a value changes memory only, so the damaged key does not show until the save.
    ASSERT_TRUE(registry->set(id, "velmora_session", {{"token", "tok-1"}}).has_value());
    const auto saved = registry->save(id);
    EXPECT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("Failed to protect store. key file is damaged")) << saved.error();
    // The save gave up before writing, so the token reached the disk in no form.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "secure_session.json"));
}

TEST_F(StoreProtectionTest, PlainValuesAreReadAsTheyAreAndProtectedAtTheNextSave) {
    auto registry = make_registry(data_dir());
    // Sealed with the key file that the registry's protector uses too, so the registry can open
    // this member when it loads the file.
    const auto sealed =
        protect_value(*make_aes_gcm_protector(make_key_file_provider(key_file())), "kept").value();
    const Json legacy = {{"token", "legacy-tok"}, {"user", {{"display_name", "Bia"}}}};
    // Mixes two plain members, one sealed member and one that has the prefix but only three bytes
    // of data, which cannot be opened.
    write_file(data_dir() / "secure_session.json", Json{{"velmora_session", legacy},
                                                        {"count", 3},
                                                        {"protected", sealed},
                                                        {"lost", std::string(kProtectedPrefix) + "AAAA"}}
                                                       .dump(2));

    const auto id = registry->load("secure_session.json", manual_saves()).value();
    EXPECT_EQ(registry->get(id, "velmora_session").value(), legacy);
    EXPECT_EQ(registry->get(id, "count").value(), Json(3));
    EXPECT_EQ(registry->get(id, "protected").value(), Json("kept"));
    // A member that cannot be opened counts as absent; its raw text is not passed off as the
    // value.
    EXPECT_FALSE(registry->has(id, "lost").value());

    ASSERT_TRUE(registry->save(id).has_value());
    const auto stored = Json::parse(read_file(data_dir() / "secure_session.json"));
    // Four members were in the file and the unreadable one was dropped at load, which leaves
    // three.
    EXPECT_EQ(stored.size(), 3u);
    // The number is sealed as well, so it too is now stored as a string.
    for (const auto& [key, value] : stored.items()) {
        EXPECT_TRUE(value.is_string() && value.get<std::string>().starts_with(kProtectedPrefix)) << key;
    }
    EXPECT_EQ(read_file(data_dir() / "secure_session.json").find("legacy-tok"), std::string::npos);
}

// Replaces one environment variable for the length of a scope.
class ScopedEnv {
  public:
    // A null value unsets the variable. The old value is copied because the pointer from getenv
    // may no longer be valid after setenv.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set before, in which case the destructor unsets it again
    // instead of leaving it as an empty string.
    std::optional<std::string> saved_;
};

TEST_F(StoreProtectionTest, WithoutAnAnsweringSecretServiceTheKeyFileInTheDataFolderIsUsed) {
    const std::vector<std::pair<const char*, const char*>> buses = {
        {"no bus configured", nullptr},
        {"bus address with nobody behind it", "unix:path=/nonexistent/velmora-bus"},
    };
    for (const auto& [name, address] : buses) {
        SCOPED_TRACE(name);
        // Each case gets its own folder, so a key file made by the first cannot help the second.
        const auto folder = data_dir() / (address ? "dead-bus" : "no-bus");
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
        // D-Bus clients may look for a bus socket under XDG_RUNTIME_DIR when no address is set.
        // Without this line the first case could reach the real session bus of the machine.
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        auto protector = make_platform_protector(folder);
        const auto sealed = protect_value(*protector, "v");
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_TRUE(std::filesystem::exists(folder / kKeyFileName));
        // A second protector has nothing but the folder in common with the first, so it must find
        // the key file there.
        EXPECT_EQ(unprotect_value(*make_platform_protector(folder), sealed.value()), Json("v"));
    }
}

TEST_F(StoreProtectionTest, ASilentBusEndsTheSecretServiceLookupAtItsDeadline) {
    // A socket that accepts connections but never answers the D-Bus handshake.
    const auto socket_path = temp.path() / "silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to the size of sun_path, so the temporary path has to be short enough
    // to fit.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections from the backlog even though accept is never called. The
    // client therefore connects and then waits for an answer that does not come.
    ASSERT_EQ(::listen(listener, 4), 0);

    const std::string bus_address = "unix:path=" + socket_path.string();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str());
    // The deadline of 300 ms is what ends this call; a lookup without one would hang here.
    const auto key = make_secret_service_provider(std::chrono::milliseconds(300))->key();
    EXPECT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().starts_with("Secret Service: ")) << key.error();
    ::close(listener);
}

}  // namespace
}  // namespace velmora::store
