/*
 * Keeps the sealing key as base64 text in the user's Secret Service, using libsecret's blocking
 * calls. A request first checks that a session bus is configured, then looks the key up, and only
 * when there is none stores a random one and reads it back. The lookups and the store share one
 * cancellable with a watchdog thread, so the timeout covers the whole exchange and not each call.
 */
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base64.h"
#include "velmora/app/config.h"
#include "velmora/store/protection.h"

namespace velmora::store {

namespace {

// This attribute and its value are what the lookup searches by. Changing either would hide the
// existing key and cause a new one to be created, leaving stored values that cannot be opened.
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "store-key";
constexpr const char* kLabel = "Velmora Launcher store key";

// These deleters run only for non-null pointers, so a GError or password that was never set can be
// wrapped without a check.
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SchemaDeleter {
    void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct PasswordDeleter {
    void operator()(gchar* password) const { secret_password_free(password); }
};
using Cancellable = std::unique_ptr<GCancellable, GObjectDeleter>;
using Schema = std::unique_ptr<SecretSchema, SchemaDeleter>;
using Error = std::unique_ptr<GError, ErrorDeleter>;
using Password = std::unique_ptr<gchar, PasswordDeleter>;

// Cancels a blocking D-Bus exchange that has not finished by the deadline, so a silent bus or a
// keyring waiting on an unlock prompt cannot hold the launcher.
class Watchdog {
  public:
    // The predicate covers both a spurious wake-up and a done_ set before the wait began. The
    // cancellable is borrowed and must outlive this object.
    Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
        : thread_([this, cancellable, timeout] {
              std::unique_lock lock(mutex_);
              if (!finished_.wait_for(lock, timeout, [this] { return done_; })) {
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    // Setting done_ under the lock keeps the notification from falling between the thread's check
    // and its sleep. After the join the thread can no longer touch the cancellable.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;  // last: started once the members above exist
};

// Without an address GLib would try to autolaunch a bus, which may spawn a daemon or wait on X11.
bool session_bus_configured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return true;
    }
    // Falls back to the usual socket path: XDG_RUNTIME_DIR=/run/user/1000 means
    // /run/user/1000/bus. A relative directory is ignored, and the error_code overload makes a
    // failed check count as no bus instead of throwing.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return runtime_dir != nullptr && runtime_dir[0] == '/' &&
           std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", error);
}

std::string describe(const Error& error) {
    return error ? error->message : "unknown error";
}

class SecretServiceProvider final : public KeyProvider {
  public:
    explicit SecretServiceProvider(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    std::expected<Key, std::string> key() override {
        if (!session_bus_configured()) {
            return std::unexpected("Secret Service: no session bus");
        }
        const std::string schema_name(config::kIdentifier);
        Schema schema(secret_schema_new(schema_name.c_str(), SECRET_SCHEMA_NONE, kPurposeAttribute,
                                        SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
        Cancellable cancellable(g_cancellable_new());
        // Declared after the cancellable so that it is destroyed first, on every return path.
        Watchdog watchdog(cancellable.get(), timeout_);

        auto stored = lookup(schema.get(), cancellable.get());
        // Three outcomes: a failure or a found text goes to decode(), and only a successful lookup
        // without an entry continues to creation. A damaged entry is therefore reported, not
        // overwritten.
        if (!stored.has_value() || stored.value()) {
            return decode(stored);
        }
        Key fresh{};
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
            return std::unexpected("Secret Service: no random key available");
        }
        // libsecret takes the password as a NUL-terminated string, and random bytes may contain a
        // zero, so the key is stored as text.
        const std::string encoded =
            base64_encode({reinterpret_cast<const char*>(fresh.data()), fresh.size()});
        GError* raw_error = nullptr;
        const gboolean saved =
            secret_password_store_sync(schema.get(), SECRET_COLLECTION_DEFAULT, kLabel, encoded.c_str(),
                                       cancellable.get(), &raw_error, kPurposeAttribute, kPurpose, nullptr);
        Error error(raw_error);
        if (!saved) {
            return std::unexpected("Secret Service: " + describe(error));
        }
        // Read back: when two launchers create a key at once, both then use the one that was kept.
        return decode(lookup(schema.get(), cancellable.get()));
    }

  private:
    using Lookup = std::expected<std::optional<std::string>, std::string>;

    static Lookup lookup(const SecretSchema* schema, GCancellable* cancellable) {
        GError* raw_error = nullptr;
        Password password(secret_password_lookup_sync(schema, cancellable, &raw_error, kPurposeAttribute,
                                                      kPurpose, nullptr));
        Error error(raw_error);
        if (error) {
            return std::unexpected("Secret Service: " + describe(error));
        }
        // A null password without an error means that no entry matches, which is kept apart from a
        // failed lookup.
        return password ? std::optional<std::string>(password.get()) : std::nullopt;
    }

    static std::expected<Key, std::string> decode(const Lookup& stored) {
        if (!stored.has_value()) {
            return std::unexpected(stored.error());
        }
        const std::optional<std::string>& text = stored.value();
        const auto bytes = text ? base64_decode(*text) : std::nullopt;
        Key key{};
        // The length must match exactly before the copy, since a longer text would run past the
        // fixed-size key. An entry still absent at the read-back also ends here, because it has no
        // bytes.
        if (!bytes || bytes->size() != key.size()) {
            return std::unexpected("Secret Service: the stored key is damaged");
        }
        std::copy(bytes->begin(), bytes->end(), key.begin());
        return key;
    }

    std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<KeyProvider> make_secret_service_provider(std::chrono::milliseconds timeout) {
    return std::make_unique<SecretServiceProvider>(timeout);
}

}  // namespace velmora::store
