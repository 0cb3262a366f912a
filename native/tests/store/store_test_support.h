#pragma once

#include <stdlib.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/store/protection.h"
#include "velmora/store/store_registry.h"
#include "velmora/testing/temp_dir.h"

namespace velmora::store::testing {

using velmora::testing::TempDir;

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Completed store writes, as the registry reports them, with the time of each.
class WriteLog {
  public:
    using Clock = std::chrono::steady_clock;

    void record() {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
        }
        changed_.notify_all();
    }
    // Waits until at least `count` writes happened; false when the generous deadline passes first.
    [[nodiscard]] bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return times_.size() >= count; });
    }
    [[nodiscard]] std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

// A registry over a temporary data folder, its values sealed with a key file kept outside that folder (on
// Windows with DPAPI, which keeps no key of its own).
class StoreFixture {
  protected:
    [[nodiscard]] std::unique_ptr<StoreRegistry> make_registry(
        const std::filesystem::path& base_dir, std::shared_ptr<ValueProtector> protector = nullptr) {
        return std::make_unique<StoreRegistry>(StoreRegistry::Settings{
            .base_dir = base_dir,
            .executor = pool.get_executor(),
            .protector = protector ? protector : default_protector(),
            .on_change =
                [this](const Json& payload) {
                    std::lock_guard lock(events_mutex);
                    events.push_back(payload);
                },
            .on_write = [this](const std::filesystem::path&) { writes.record(); },
        });
    }

    [[nodiscard]] std::shared_ptr<ValueProtector> default_protector() const {
#ifdef _WIN32
        return make_platform_protector(data_dir());
#else
        return make_aes_gcm_protector(make_key_file_provider(key_file()));
#endif
    }

    [[nodiscard]] std::filesystem::path key_file() const {
        return temp.path() / "keys" / "store.key";
    }
    [[nodiscard]] std::filesystem::path data_dir() const {
        return temp.path() / "data";
    }

    [[nodiscard]] static LoadOptions manual_saves() {
        LoadOptions options;
        options.auto_save = std::nullopt;
        return options;
    }

    TempDir temp;
    WriteLog writes;
    std::mutex events_mutex;
    std::vector<Json> events;
    asio::thread_pool pool{1};  // declared after what its tasks use, so it is joined first
};

}  // namespace velmora::store::testing
