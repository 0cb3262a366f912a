#pragma once

// clang-format off
// A standard header first: Asio picks its allocator from libstdc++'s feature macros, and every
// translation unit must see the same choice.
#include <cstddef>
#include <asio/any_io_executor.hpp>
// clang-format on

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/store/protection.h"

// The key-value store offered to the page: named JSON files in the data folder, each opened once per
// process and known to the page by a small integer handle.
//
// Threads: every method may be called from any thread. Methods marked "blocking" touch the disk or
// the key provider (D-Bus): the shell calls them on its Asio pool, never on the GTK main thread.
// Each store has its own lock, held for one operation or one write; automatic writes run as tasks
// on the executor given at construction.
namespace velmora::store {

using ResourceId = std::uint32_t;
using Json = nlohmann::json;

namespace detail {
struct OpenStore;
struct StoreShared;
}  // namespace detail

inline constexpr std::chrono::milliseconds kDefaultAutoSaveDelay{100};
inline constexpr std::string_view kChangeEvent = "store://change";

struct LoadOptions {
    // Members a store starts with when its file does not give them, and that reset() restores.
    Json defaults = Json::object();
    // Debounce of the automatic write after a change; empty turns automatic writes off.
    std::optional<std::chrono::milliseconds> auto_save = kDefaultAutoSaveDelay;
    // Start from the defaults alone and ignore the file (an already open store is set back to them).
    bool create_new = false;
    // When the store is already open, replace its defaults by these (otherwise they are ignored).
    bool override_defaults = false;

    // From the page's options object: `defaults`, `autoSave` (milliseconds, or false), `createNew`,
    // `overrideDefaults`. Named serialize/deserialize functions are refused: one file format exists.
    [[nodiscard]] static std::expected<LoadOptions, std::string> from_json(const Json& options);
};

class StoreRegistry {
  public:
    // Receives the payload of every "store://change" event: `resourceId`, `key`, `value`, `exists`.
    // Called on the thread of the change, with no store lock held; it should post and return.
    using ChangeListener = std::function<void(const Json& payload)>;
    // Called after each completed write of a store file, with the store's lock held.
    using WriteObserver = std::function<void(const std::filesystem::path& file)>;

    struct Settings {
        // Folder that store names are resolved against; absolute paths are used unchanged.
        std::filesystem::path base_dir;
        // Runs the automatic writes; its execution context must outlive the registry.
        asio::any_io_executor executor;
        std::shared_ptr<ValueProtector> protector;
        ChangeListener on_change;
        WriteObserver on_write;
    };

    explicit StoreRegistry(Settings settings);
    // Cancels pending automatic writes (call save_all() first to keep them).
    ~StoreRegistry();
    StoreRegistry(const StoreRegistry&) = delete;
    StoreRegistry& operator=(const StoreRegistry&) = delete;

    // Blocking. The handle of the store for `path`, opening it if this process has not yet. A missing,
    // unreadable or damaged file opens an empty store; only invalid options or an empty path fail.
    [[nodiscard]] std::expected<ResourceId, std::string> load(std::string_view path,
                                                              const LoadOptions& options = {});
    // The handle of an already open store, if any.
    [[nodiscard]] std::optional<ResourceId> find(std::string_view path) const;

    // Empty inner optional: the key is absent.
    [[nodiscard]] std::expected<std::optional<Json>, std::string> get(ResourceId id,
                                                                      std::string_view key) const;
    [[nodiscard]] std::expected<void, std::string> set(ResourceId id, const std::string& key, Json value);
    // Whether the key was present.
    [[nodiscard]] std::expected<bool, std::string> remove(ResourceId id, const std::string& key);
    [[nodiscard]] std::expected<bool, std::string> has(ResourceId id, std::string_view key) const;
    [[nodiscard]] std::expected<std::vector<std::string>, std::string> keys(ResourceId id) const;
    [[nodiscard]] std::expected<std::vector<Json>, std::string> values(ResourceId id) const;
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, Json>>, std::string> entries(
        ResourceId id) const;
    [[nodiscard]] std::expected<std::size_t, std::string> length(ResourceId id) const;
    // Removes every member.
    [[nodiscard]] std::expected<void, std::string> clear(ResourceId id);
    // Back to the defaults given at load (empty without them).
    [[nodiscard]] std::expected<void, std::string> reset(ResourceId id);
    // Blocking. Replaces the contents by the file's; fails, changing nothing, when it cannot be read.
    [[nodiscard]] std::expected<void, std::string> reload(ResourceId id);
    // Blocking. Writes a pending automatic write at once, then forgets the store and its handle.
    [[nodiscard]] std::expected<void, std::string> close(ResourceId id);
    // Blocking. Writes the file now; the failure text is the system's error text or
    // "Failed to serialize store. " and the serialiser's description.
    [[nodiscard]] std::expected<void, std::string> save(ResourceId id);
    // Blocking. Writes every open store; failures are not reported. The shell calls it at exit.
    void save_all();

  private:
    using Store = detail::OpenStore;

    [[nodiscard]] std::shared_ptr<Store> lookup(ResourceId id) const;
    [[nodiscard]] std::filesystem::path resolve(std::string_view path) const;
    void announce(ResourceId id, const std::string& key, const std::optional<Json>& value) const;

    std::filesystem::path base_dir_;
    asio::any_io_executor executor_;
    std::shared_ptr<detail::StoreShared> shared_;
    ChangeListener on_change_;

    std::mutex load_mutex_;  // one load at a time, so one path never opens twice
    mutable std::mutex stores_mutex_;
    std::map<ResourceId, std::shared_ptr<Store>> stores_;
    std::map<std::filesystem::path, ResourceId> ids_by_path_;
    ResourceId next_id_ = 1;
};

}  // namespace velmora::store
