/*
 * Saves values under a key held by the Secret Service, then opens the file with a new registry and
 * provider to show that the key outlived the first ones. Each test also looks at the data folder
 * directly: the plain texts must be gone from the store file, and there must be no key file, since
 * that would mean the fallback had been used.
 */
#include <gtest/gtest.h>

#include "store_test_support.h"
#include "velmora/store/protection.h"

// Runs inside a private session bus with an unlocked gnome-keyring (see secret_service_test.sh).
namespace velmora::store {
namespace {

using testing::read_file;
using testing::write_file;

// Passed to each provider as its time limit, 20 seconds.
constexpr std::chrono::milliseconds kTimeout{20000};

// Every call builds a new provider and protector, so two results share no key in memory and only
// the keyring can carry it from one to the other.
std::shared_ptr<ValueProtector> secret_service_protector() {
    return make_aes_gcm_protector(make_secret_service_provider(kTimeout));
}

class SecretServiceStoreTest : public ::testing::Test, protected testing::StoreFixture {};

TEST_F(SecretServiceStoreTest, KeyIsCreatedInTheKeyringAndFoundAgainByTheNextLauncher) {
    const Json session = {{"token", "tok-ss-1"}, {"games", {{{"game_raw_token", "raw-ss-2"}}}}};
    {
        // The block destroys this registry before the file is opened again, so nothing below can
        // be served from its memory.
        auto registry = make_registry(data_dir(), secret_service_protector());
        const auto id = registry->load("secure_session.json", manual_saves()).value();
        ASSERT_TRUE(registry->set(id, "velmora_session", session).has_value());
        const auto saved = registry->save(id);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }
    const std::string text = read_file(data_dir() / "secure_session.json");
    EXPECT_EQ(text.find("tok-ss-1"), std::string::npos);
    EXPECT_EQ(text.find("raw-ss-2"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / kKeyFileName));

    // A new provider finds the stored key; a fresh key would not open the value.
    auto registry = make_registry(data_dir(), secret_service_protector());
    const auto id = registry->load("secure_session.json").value();
    EXPECT_EQ(registry->get(id, "velmora_session").value(), session);
}

TEST_F(SecretServiceStoreTest, PlatformProtectorPrefersTheSecretServiceAndMigratesPlainValues) {
    // The value is written in the clear, as a file from before protection would hold it.
    write_file(data_dir() / "secure_session.json", R"({"velmora_session": {"token": "legacy-tok"}})");
    auto registry = make_registry(data_dir(), make_platform_protector(data_dir()));
    const auto id = registry->load("secure_session.json", manual_saves()).value();
    EXPECT_EQ(registry->get(id, "velmora_session").value(), Json({{"token", "legacy-tok"}}));
    ASSERT_TRUE(registry->save(id).has_value());
    EXPECT_EQ(read_file(data_dir() / "secure_session.json").find("legacy-tok"), std::string::npos);
    // The platform protector falls back to a key file in this folder, so its absence shows that
    // the Secret Service was chosen.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / kKeyFileName));

    // This protector knows only the Secret Service. Opening the value with it proves that the
    // platform protector sealed it with the keyring's key.
    auto reader = make_registry(data_dir(), secret_service_protector());
    EXPECT_EQ(reader->get(reader->load("secure_session.json").value(), "velmora_session").value(),
              Json({{"token", "legacy-tok"}}));
}

}  // namespace
}  // namespace velmora::store
