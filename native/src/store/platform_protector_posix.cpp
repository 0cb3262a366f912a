#include <chrono>
#include <vector>

#include "velmora/store/protection.h"

namespace velmora::store {

namespace {
// Long enough for D-Bus to start the keyring daemon, short enough not to hold the first store write.
constexpr std::chrono::milliseconds kSecretServiceTimeout{5000};
}  // namespace

std::shared_ptr<ValueProtector> make_platform_protector(const std::filesystem::path& data_dir) {
    std::vector<std::unique_ptr<KeyProvider>> providers;
    providers.push_back(make_secret_service_provider(kSecretServiceTimeout));
    providers.push_back(make_key_file_provider(data_dir / kKeyFileName, /*announce_use=*/true));
    return make_aes_gcm_protector(make_first_available_provider(std::move(providers)));
}

}  // namespace velmora::store
