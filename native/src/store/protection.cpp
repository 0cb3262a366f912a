/*
 * Tries key providers in order, and converts JSON values to and from their protected text.
 * Protecting serialises, seals, encodes as base64 and adds the prefix; unprotecting undoes these
 * steps in reverse.
 */
#include "velmora/store/protection.h"

#include <utility>

#include "base64.h"

namespace velmora::store {

namespace {

class FirstAvailableProvider final : public KeyProvider {
  public:
    explicit FirstAvailableProvider(std::vector<std::unique_ptr<KeyProvider>> providers)
        : providers_(std::move(providers)) {}

    std::expected<Key, std::string> key() override {
        std::string errors;
        for (const auto& provider : providers_) {
            auto key = provider->key();
            if (key.has_value()) {
                return key;
            }
            // Failures are joined in the order tried: "a" then "b" gives "a; b". They are dropped
            // as soon as a later provider succeeds.
            errors += errors.empty() ? key.error() : "; " + key.error();
        }
        return std::unexpected(errors.empty() ? "no key provider" : errors);
    }

  private:
    std::vector<std::unique_ptr<KeyProvider>> providers_;
};

}  // namespace

std::unique_ptr<KeyProvider> make_first_available_provider(
    std::vector<std::unique_ptr<KeyProvider>> providers) {
    return std::make_unique<FirstAvailableProvider>(std::move(providers));
}

// Strings that already start with the prefix are sealed like other values, so they come back
// unchanged instead of being mistaken for protected text.
std::expected<nlohmann::json, std::string> protect_value(ValueProtector& protector,
                                                         const nlohmann::json& value) {
    auto sealed = protector.seal(value.dump());
    if (!sealed.has_value()) {
        return std::unexpected(sealed.error());
    }
    return std::string(kProtectedPrefix) + base64_encode(sealed.value());
}

std::optional<nlohmann::json> unprotect_value(ValueProtector& protector, const nlohmann::json& stored) {
    if (!stored.is_string()) {
        return stored;
    }
    const auto& text = stored.get_ref<const std::string&>();
    if (!text.starts_with(kProtectedPrefix)) {
        return stored;
    }
    const auto sealed = base64_decode(std::string_view(text).substr(kProtectedPrefix.size()));
    if (!sealed) {
        return std::nullopt;
    }
    const auto plain = protector.open(*sealed);
    if (!plain) {
        return std::nullopt;
    }
    // The false argument turns parse exceptions off; malformed text gives a discarded value, which
    // becomes the empty result below.
    auto value = nlohmann::json::parse(*plain, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace velmora::store
