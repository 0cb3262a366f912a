/*
 * Keeps JSON objects in memory, each tied to one file and addressed by a numeric id, and writes
 * them back on request or after a delay. load() builds a store from its defaults and its file;
 * later calls reach it through lookup() and work under its own mutex. set(), remove(), clear() and
 * reset() announce their changes after releasing that mutex. Saves meet in write_store(), whether
 * they come from save(), save_all(), close() or the timer. Where stores_mutex_ and a store's mutex
 * are held together, stores_mutex_ is taken first; the reverse order could deadlock.
 */
#include "velmora/store/store_registry.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "file_replace.h"
#include "velmora/json_depth.h"
#include "velmora/platform/file.h"
#include "velmora/platform/system_error.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::store {

namespace detail {

// Shared by the registry and its stores, so a timer handler that still holds a store while the
// registry is destroyed finds the protector and the write observer alive.
struct StoreShared {
    std::shared_ptr<ValueProtector> protector;
    StoreRegistry::WriteObserver on_write;
    std::filesystem::path data_dir;  // the launcher's own folder, kept private to the user
};

struct OpenStore {
    OpenStore(ResourceId store_id, std::filesystem::path file, const asio::any_io_executor& executor,
              std::shared_ptr<StoreShared> shared_state)
        : id(store_id), path(std::move(file)), shared(std::move(shared_state)), timer(executor) {}

    // These three are const and can be read without the mutex; close() relies on that when it uses
    // the path under stores_mutex_ alone.
    const ResourceId id;
    const std::filesystem::path path;
    const std::shared_ptr<StoreShared> shared;

    std::mutex mutex;  // guards everything below, for one operation or one write
    // Both values stay JSON objects: load() refuses other defaults, and clear() puts back an empty
    // object rather than null, which read_members() would reject once written to the file.
    Json defaults = Json::object();
    Json contents = Json::object();
    std::optional<std::chrono::milliseconds> auto_save;
    // One asio timer must not be used from several threads at once, so arming and cancelling it
    // also need the mutex.
    asio::steady_timer timer;
    bool save_pending = false;
    std::uint64_t generation = 0;  // tells a stale timer completion from the current one
};

}  // namespace detail

namespace {

using Store = detail::OpenStore;

constexpr std::size_t kReadPiece = std::size_t{64} * 1024;
// A temporary file of a save is orphaned once it is this old: a save takes milliseconds, and one under way
// in another launcher window must not lose its file.
constexpr std::chrono::seconds kOrphanAge{60};

std::string not_found(ResourceId id) {
    return "Store with resource id " + std::to_string(id) + " not found";
}

// Members of the file at `path` with their protection removed; empty when it is missing, unreadable
// or not a JSON object. Members that cannot be unprotected are left out.
std::optional<Json> read_members(const std::filesystem::path& path, ValueProtector& protector) {
    // Only a regular file is read: a FIFO put in its place would never end.
    std::error_code error;
    platform::File file = platform::File::open_for_reading(path, error);
    if (!file.is_open()) {
        return std::nullopt;
    }
    std::string text;
    std::vector<std::byte> buffer(kReadPiece);
    for (;;) {
        const auto count = file.read(buffer, error);
        if (!count) {
            return std::nullopt;
        }
        if (*count == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    // The depth is checked on the raw text, before the parser builds a tree that later code would
    // walk and copy recursively.
    if (nests_deeper_than(text)) {
        return std::nullopt;  // damaged, and too deep to copy safely
    }
    // With exceptions turned off, bad syntax yields a discarded value instead of a throw. A file
    // holding {} passes and gives an empty object, which callers can tell from the std::nullopt of
    // a failed read.
    Json stored = Json::parse(text, nullptr, false);
    if (stored.is_discarded() || !stored.is_object()) {
        return std::nullopt;
    }
    Json members = Json::object();
    for (const auto& [key, value] : stored.items()) {
        if (auto plain = unprotect_value(protector, value)) {
            members[key] = std::move(*plain);
        }
    }
    return members;
}

// The merge is shallow: a member replaces the default of the same name as a whole. Defaults
// {"a":1,"b":{"x":1}} with members {"b":{"y":2}} give {"a":1,"b":{"y":2}}.
Json with_defaults(const Json& defaults, const Json& members) {
    Json merged = defaults;
    merged.update(members);
    return merged;
}

// The caller holds store.mutex, or is the only one to know the store. Cancelling the timer does
// not recall a completion that is already queued as successful; the raised generation and the
// cleared flag make that one do nothing.
void cancel_pending_write(Store& store) {
    store.save_pending = false;
    ++store.generation;
    store.timer.cancel();
}

// The caller holds store.mutex.
std::expected<void, std::string> write_store(Store& store) {
    // This write covers whatever the timer was waiting to save, so the wait is dropped first.
    cancel_pending_write(store);
    std::string text;
    try {
        Json stored = Json::object();
        for (const auto& [key, value] : store.contents.items()) {
            auto protected_value = protect_value(*store.shared->protector, value);
            // One value that cannot be protected ends the whole save here, before the file is
            // touched, so the previous contents stay on disk.
            if (!protected_value.has_value()) {
                return std::unexpected("Failed to protect store. " + protected_value.error());
            }
            stored[key] = std::move(protected_value).value();
        }
        // dump() throws on a string that is not valid UTF-8, which is why serialising sits inside
        // the try block.
        text = stored.dump(2);
    } catch (const Json::exception& error) {
        return std::unexpected(std::string("Failed to serialize store. ") + error.what());
    }
    std::error_code error;
    const std::filesystem::path folder = store.path.parent_path();
    if (!platform::create_folders(folder, error)) {
        return std::unexpected(platform::system_error_text(error.value()));
    }
    // Only the folder that directly holds the file is compared, so a store in a subfolder or
    // elsewhere on the disk leaves its folder's permissions alone.
    if (folder == store.shared->data_dir) {
        make_folder_private(folder);
    }
    auto written = replace_file_contents(store.path, text);
    // The observer runs after a successful replacement and with store.mutex still held, so it must
    // not call back into the same store: the mutex is not recursive.
    if (written.has_value() && store.shared->on_write) {
        store.shared->on_write(store.path);
    }
    return written;
}

// The caller holds store.mutex. Restarts the debounce: only the last change of a burst writes.
void schedule_write(const std::shared_ptr<Store>& store) {
    const auto delay = store->auto_save;
    // This tests whether a delay is set, not its length: a delay of 0 still arms the timer, and
    // the write then runs as soon as the executor gets to it.
    if (!delay) {
        return;
    }
    store->save_pending = true;
    // Two quick changes may take the generation from 4 to 5 and then 6. If the handler for 5 was
    // already queued when the second change came, it finds 6 and leaves the write to the later
    // handler.
    const std::uint64_t generation = ++store->generation;
    store->timer.expires_after(*delay);
    // The handler keeps a weak pointer so that a waiting timer does not hold a closed store in
    // memory.
    store->timer.async_wait([weak = std::weak_ptr<Store>(store), generation](const std::error_code& error) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        const auto alive = weak.lock();
        if (!alive) {
            return;
        }
        std::lock_guard lock(alive->mutex);
        if (alive->save_pending && alive->generation == generation) {
            // An automatic write has nobody to report to; the next save reports the same failure.
            (void)write_store(*alive);
        }
    });
}

}  // namespace

std::expected<LoadOptions, std::string> LoadOptions::from_json(const Json& options) {
    LoadOptions parsed;
    if (options.is_null()) {
        return parsed;
    }
    if (!options.is_object()) {
        return std::unexpected("Store options must be an object");
    }
    // Naming a custom serialiser is an error rather than ignored, since the caller would otherwise
    // expect another file format. An explicit null counts as absent, here and for the options
    // below.
    for (const char* name : {"serializeFnName", "deserializeFnName"}) {
        if (const auto found = options.find(name); found != options.end() && !found->is_null()) {
            return std::unexpected(std::string("Store option ") + name +
                                   " is not supported: store files are always JSON");
        }
    }
    if (const auto defaults = options.find("defaults"); defaults != options.end() && !defaults->is_null()) {
        if (!defaults->is_object()) {
            return std::unexpected("Store option defaults must be an object");
        }
        parsed.defaults = *defaults;
    }
    if (const auto auto_save = options.find("autoSave");
        auto_save != options.end() && !auto_save->is_null()) {
        if (auto_save->is_boolean()) {
            // true selects the default delay and false turns automatic saving off; without the
            // option, the initial value of LoadOptions stands.
            parsed.auto_save = auto_save->get<bool>() ? std::optional(kDefaultAutoSaveDelay) : std::nullopt;
        } else if (auto_save->is_number_integer() && auto_save->get<std::int64_t>() >= 0 &&
                   auto_save->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            parsed.auto_save = std::chrono::milliseconds(auto_save->get<std::uint32_t>());
        } else {
            return std::unexpected("Store option autoSave must be a number of milliseconds or false");
        }
    }
    // Each name is paired with a pointer to the field it fills, so both flags share one type
    // check.
    for (auto [name, flag] : {std::pair{"createNew", &parsed.create_new},
                              std::pair{"overrideDefaults", &parsed.override_defaults}}) {
        if (const auto found = options.find(name); found != options.end() && !found->is_null()) {
            if (!found->is_boolean()) {
                return std::unexpected(std::string("Store option ") + name + " must be true or false");
            }
            *flag = found->get<bool>();
        }
    }
    return parsed;
}

// shared_ copies base_dir_, so base_dir_ must be declared before it in the class: members are
// initialised in declaration order, whatever this list says.
StoreRegistry::StoreRegistry(Settings settings)
    : base_dir_(std::move(settings.base_dir)),
      executor_(std::move(settings.executor)),
      shared_(std::make_shared<detail::StoreShared>(
          detail::StoreShared{std::move(settings.protector), std::move(settings.on_write), base_dir_})),
      on_change_(std::move(settings.on_change)) {}

// Waiting automatic writes are dropped here, not carried out; save_all() or close() has to run
// earlier if they are to reach the disk.
StoreRegistry::~StoreRegistry() {
    std::lock_guard registry_lock(stores_mutex_);
    for (const auto& [id, store] : stores_) {
        std::lock_guard lock(store->mutex);
        cancel_pending_write(*store);
    }
}

// The result is the key of ids_by_path_, so "a/../b.json" and "b.json" name one store. Normalising
// works on the text alone and does not follow symbolic links.
std::filesystem::path StoreRegistry::resolve(std::string_view path) const {
    const std::filesystem::path given = platform::path_from_utf8(path);
    return (given.is_absolute() ? given : base_dir_ / given).lexically_normal();
}

// Returns a shared pointer and lets go of stores_mutex_, so a call in progress keeps its store
// alive even if close() removes it meanwhile.
std::shared_ptr<detail::OpenStore> StoreRegistry::lookup(ResourceId id) const {
    std::lock_guard lock(stores_mutex_);
    const auto found = stores_.find(id);
    return found == stores_.end() ? nullptr : found->second;
}

// Called without the store's mutex, so the observer may use the same store again. "exists"
// separates a removed key from one whose stored value is null, as both send a null "value".
void StoreRegistry::announce(ResourceId id, const std::string& key, const std::optional<Json>& value) const {
    if (on_change_) {
        on_change_(Json{{"resourceId", id},
                        {"key", key},
                        {"value", value.value_or(nullptr)},
                        {"exists", value.has_value()}});
    }
}

std::expected<ResourceId, std::string> StoreRegistry::load(std::string_view path,
                                                           const LoadOptions& options) {
    if (path.empty()) {
        return std::unexpected("Store path is empty");
    }
    if (!options.defaults.is_object()) {
        return std::unexpected("Store option defaults must be an object");
    }
    const std::filesystem::path file = resolve(path);
    // Held to the end, so two loads of the same new path cannot both miss it and open two stores
    // for one file.
    std::lock_guard load_lock(load_mutex_);
    if (const auto id = find(path)) {
        const auto store = lookup(*id);
        std::lock_guard lock(store->mutex);
        // A store that is already open takes new defaults only on request and keeps its earlier
        // autoSave setting.
        if (options.override_defaults) {
            store->defaults = options.defaults;
        }
        if (options.create_new) {
            store->contents = store->defaults;
        }
        return *id;
    }

    // stores_mutex_ is held just to take the number, so the file can be read below without
    // blocking calls on other stores.
    ResourceId id = 0;
    {
        std::lock_guard lock(stores_mutex_);
        id = next_id_++;
    }
    auto store = std::make_shared<Store>(id, file, executor_, shared_);
    store->defaults = options.defaults;
    store->auto_save = options.auto_save;
    store->contents = options.defaults;
    remove_orphaned_temporaries(file, kOrphanAge);
    // A file that is missing or unreadable is no error here: the store simply starts with its
    // defaults. With create_new the file is not read, and it stays as it is until the next write.
    if (!options.create_new) {
        if (auto members = read_members(file, *shared_->protector)) {
            store->contents = with_defaults(options.defaults, *members);
        }
    }
    // The store is published only when it is filled, so no other thread can see it half loaded.
    std::lock_guard lock(stores_mutex_);
    stores_.emplace(id, store);
    ids_by_path_.emplace(file, id);
    return id;
}

std::optional<ResourceId> StoreRegistry::find(std::string_view path) const {
    const std::filesystem::path file = resolve(path);
    std::lock_guard lock(stores_mutex_);
    const auto found = ids_by_path_.find(file);
    return found == ids_by_path_.end() ? std::nullopt : std::optional(found->second);
}

// The outer error means an unknown id and an inner std::nullopt an absent key; a stored null comes
// back as a JSON null.
std::expected<std::optional<Json>, std::string> StoreRegistry::get(ResourceId id,
                                                                   std::string_view key) const {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    const auto found = store->contents.find(key);
    return found == store->contents.end() ? std::nullopt : std::optional(*found);
}

// The value is not compared with the old one, so setting an equal value again still restarts the
// delay and is announced.
std::expected<void, std::string> StoreRegistry::set(ResourceId id, const std::string& key, Json value) {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    {
        std::lock_guard lock(store->mutex);
        store->contents[key] = value;
        schedule_write(store);
    }
    announce(id, key, std::move(value));
    return {};
}

std::expected<bool, std::string> StoreRegistry::remove(ResourceId id, const std::string& key) {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    bool present = false;
    {
        std::lock_guard lock(store->mutex);
        present = store->contents.erase(key) > 0;
        if (present) {
            schedule_write(store);
        }
    }
    if (present) {
        announce(id, key, std::nullopt);
    }
    return present;
}

std::expected<bool, std::string> StoreRegistry::has(ResourceId id, std::string_view key) const {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    return store->contents.contains(key);
}

std::expected<std::vector<std::string>, std::string> StoreRegistry::keys(ResourceId id) const {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    std::vector<std::string> names;
    for (const auto& [key, value] : store->contents.items()) {
        names.push_back(key);
    }
    return names;
}

std::expected<std::vector<Json>, std::string> StoreRegistry::values(ResourceId id) const {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    return std::vector<Json>(store->contents.begin(), store->contents.end());
}

std::expected<std::vector<std::pair<std::string, Json>>, std::string> StoreRegistry::entries(
    ResourceId id) const {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    std::vector<std::pair<std::string, Json>> pairs;
    for (const auto& [key, value] : store->contents.items()) {
        pairs.emplace_back(key, value);
    }
    return pairs;
}

std::expected<std::size_t, std::string> StoreRegistry::length(ResourceId id) const {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    return store->contents.size();
}

std::expected<void, std::string> StoreRegistry::clear(ResourceId id) {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    Json removed;
    {
        std::lock_guard lock(store->mutex);
        // Swapping the object out empties the store in one step and keeps the old keys for the
        // announcements after the lock. Defaults are not restored; reset() does that.
        removed = std::exchange(store->contents, Json::object());
        if (!removed.empty()) {
            schedule_write(store);
        }
    }
    for (const auto& [key, value] : removed.items()) {
        announce(id, key, std::nullopt);
    }
    return {};
}

std::expected<void, std::string> StoreRegistry::reset(ResourceId id) {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    // Collected before the contents are replaced. With defaults {"a":1,"b":2} and contents
    // {"b":3,"c":4}, the first loop notes c as removed and the second a as 1 and b as 2; a key
    // already at its default is not announced.
    std::vector<std::pair<std::string, std::optional<Json>>> changes;
    {
        std::lock_guard lock(store->mutex);
        for (const auto& [key, value] : store->contents.items()) {
            if (!store->defaults.contains(key)) {
                changes.emplace_back(key, std::nullopt);
            }
        }
        for (const auto& [key, value] : store->defaults.items()) {
            const auto current = store->contents.find(key);
            if (current == store->contents.end() || *current != value) {
                changes.emplace_back(key, value);
            }
        }
        store->contents = store->defaults;
        if (!changes.empty()) {
            schedule_write(store);
        }
    }
    for (const auto& [key, value] : changes) {
        announce(id, key, value);
    }
    return {};
}

std::expected<void, std::string> StoreRegistry::reload(ResourceId id) {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    // Held while the file is read, so no change or write to this store falls between the reading
    // and the replacement.
    std::lock_guard lock(store->mutex);
    auto members = read_members(store->path, *shared_->protector);
    if (!members) {
        return std::unexpected("Failed to reload store: " + store->path.string() +
                               " is missing or does not hold a JSON object");
    }
    // Reached only after a successful read: a failed reload keeps both the contents and the
    // waiting write. A successful one discards unsaved changes and announces nothing.
    cancel_pending_write(*store);
    store->contents = with_defaults(store->defaults, *members);
    return {};
}

std::expected<void, std::string> StoreRegistry::close(ResourceId id) {
    std::shared_ptr<Store> store;
    {
        std::lock_guard lock(stores_mutex_);
        const auto found = stores_.find(id);
        if (found == stores_.end()) {
            return std::unexpected(not_found(id));
        }
        store = found->second;
        // Removed from both maps together, so the id is unknown from here on and the path can be
        // loaded anew. The local pointer keeps the store for the final write.
        stores_.erase(found);
        ids_by_path_.erase(store->path);
    }
    std::lock_guard lock(store->mutex);
    // Only a waiting automatic write is carried out; without autoSave, changes need save() before
    // closing. If the write fails, the error is returned but the store is closed all the same.
    if (store->save_pending) {
        return write_store(*store);
    }
    cancel_pending_write(*store);
    return {};
}

std::expected<void, std::string> StoreRegistry::save(ResourceId id) {
    const auto store = lookup(id);
    if (!store) {
        return std::unexpected(not_found(id));
    }
    std::lock_guard lock(store->mutex);
    return write_store(*store);
}

void StoreRegistry::save_all() {
    // The pointers are copied so that stores_mutex_ is not held during the disk writes. A store
    // that fails to save does not stop the ones after it.
    std::vector<std::shared_ptr<Store>> open;
    {
        std::lock_guard lock(stores_mutex_);
        for (const auto& [id, store] : stores_) {
            open.push_back(store);
        }
    }
    for (const auto& store : open) {
        std::lock_guard lock(store->mutex);
        (void)write_store(*store);
    }
}

}  // namespace velmora::store
