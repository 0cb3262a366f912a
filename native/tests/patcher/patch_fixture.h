#pragma once

// What the patcher tests share: a temporary folder, SHA-256 of a text, and a patch server that serves
// one game's manifest and files from memory and records what it was asked.

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_http_server.h"
#include "velmora/patcher/patch_run.h"
#include "velmora/testing/temp_dir.h"

namespace velmora::patcher::testing {

namespace fs = std::filesystem;

using velmora::testing::TempDir;

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    std::ostringstream content;
    content << input.rdbuf();
    return content.str();
}

// The start-up check's records, which a run writes for what it found current or put in place, and the chunk
// lists of large files; their content is their own tests' concern.
inline constexpr std::string_view kCheckRecordsFile = ".velmora-verified.json";
inline constexpr std::string_view kChunkListsFolder = ".velmora-chunks";

// Every file below `folder`, as paths relative to it, but the check records (of any game folder below it)
// and the chunk lists (of the game folder `folder` is).
inline std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_directory()) {
            names.insert(fs::relative(item.path(), folder).generic_string());
        }
    }
    std::erase_if(names, [](const std::string& name) {
        return name == kCheckRecordsFile || name.ends_with("/" + std::string(kCheckRecordsFile)) ||
               name.starts_with(std::string(kChunkListsFolder) + "/");
    });
    return names;
}

inline std::string sha256_hex(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

struct Entry {
    std::string path;
    std::string content;
    bool with_hash = true;
};

inline nlohmann::json entry_json(const Entry& entry) {
    nlohmann::json object = {
        {"path", entry.path}, {"size", entry.content.size()}, {"modified", 1700000000.5}};
    object["hash"] = entry.with_hash ? nlohmann::json(sha256_hex(entry.content)) : nlohmann::json(nullptr);
    return object;
}

inline std::string manifest_json(const std::vector<Entry>& entries) {
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& entry : entries) {
        files.push_back(entry_json(entry));
    }
    return nlohmann::json{{"version", "r1"}, {"total_files", entries.size()}, {"files", files}}.dump();
}

// Serves /patches/<game>/manifest.json and /patches/<game>/files/<path> on a real HTTP server.
class PatchServer {
  public:
    static constexpr const char* kGame = "lineage2_h5";

    PatchServer() {
        const std::string root = std::string("/patches/") + kGame;
        http_.server().Get(root + "/manifest.json",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               std::lock_guard lock(mutex_);
                               record(req);
                               res.status = manifest_status_;
                               res.set_content(manifest_, "application/json");
                           });
        http_.server().Get(root + "/chunks/(.*)",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               std::lock_guard lock(mutex_);
                               record(req);
                               const auto index = indexes_.find(req.matches[1].str());
                               if (index == indexes_.end()) {
                                   res.status = 404;
                                   return;
                               }
                               res.set_content(index->second, "application/octet-stream");
                           });
        http_.server().Get(root + "/manifest.json.minisig",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               std::lock_guard lock(mutex_);
                               record(req);
                               if (!signature_) {
                                   res.status = 404;
                                   return;
                               }
                               res.set_content(*signature_, "application/octet-stream");
                           });
        http_.server().Get(root + "/mirrors.json", [this](const httplib::Request&, httplib::Response& res) {
            // Not among targets(): a run with files to fetch asks for it first.
            std::lock_guard lock(mutex_);
            ++mirror_list_requests_;
            if (!mirror_list_) {
                res.status = 404;
                return;
            }
            res.set_content(*mirror_list_, "application/json");
        });
        http_.server().Get(root + "/files/(.*)", [this, root](const httplib::Request& req,
                                                              httplib::Response& res) {
            const std::string path = req.path.substr(root.size() + std::string("/files/").size());
            const InFlight counted(*this);
            {
                std::lock_guard lock(mutex_);
                record(req);
                if (req.has_header("Range")) {
                    ranges_.push_back(req.get_header_value("Range"));
                }
            }
            if (const auto pause = delay_for(path); pause.count() > 0) {
                http_.wait_or_stop(pause);
            }
            std::lock_guard lock(mutex_);
            if (const auto status = statuses_.find(path); status != statuses_.end()) {
                res.status = status->second;
                res.set_content("<html>error page</html>", "text/html");
                return;
            }
            if (const auto failing = failing_.find(path);
                failing != failing_.end() && failing->second.count > 0) {
                --failing->second.count;
                res.status = failing->second.status;
                res.set_content("<html>busy</html>", "text/html");
                return;
            }
            const auto file = files_.find(path);
            if (file == files_.end()) {
                res.status = 404;
                return;
            }
            if (const auto drip = drips_.find(path); drip != drips_.end()) {
                const std::string content = file->second;
                const Drip pace = drip->second;
                res.set_content_provider(content.size(), "application/octet-stream",
                                         [this, content, pace, path](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
                                             if (dropping_) {
                                                 return false;  // the server drops the connection
                                             }
                                             const std::size_t piece = std::min(pace.piece, length);
                                             if (!sink.write(content.data() + offset, piece)) {
                                                 return false;
                                             }
                                             {
                                                 std::lock_guard sent(mutex_);
                                                 bytes_sent_[path] += piece;
                                             }
                                             http_.wait_or_stop(pace.pause);
                                             return true;
                                         });
                return;
            }
            if (const auto cutting = cutting_.find(path); cutting != cutting_.end() && cutting->second > 0) {
                --cutting->second;
                // Half of what was asked for (the whole file or the range), then the connection
                // breaks off.
                const std::string content = file->second;
                auto sent = std::make_shared<bool>(false);
                res.set_content_provider(
                    content.size(), "application/octet-stream",
                    [content, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        if (*sent) {
                            return false;
                        }
                        *sent = true;
                        sink.write(content.data() + offset, std::max<std::size_t>(length / 2, 1));
                        return true;
                    });
                return;
            }
            if (const auto cut = cut_.find(path); cut != cut_.end()) {
                const std::string content = file->second;
                const std::chrono::milliseconds pause = cut->second;
                res.set_content_provider(
                    content.size(), "application/octet-stream",
                    [this, content, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset > 0) {
                            http_.wait_or_stop(pause);  // then the connection closes short of the length
                            return false;
                        }
                        sink.write(content.data(), content.size() / 2);
                        return true;
                    });
                return;
            }
            res.set_content(file->second, "application/octet-stream");
        });
    }

    // Serves `bytes` as the chunk index of the file whose SHA-256 is `file_hash`.
    void serve_index(const std::string& file_hash, std::string bytes) {
        std::lock_guard lock(mutex_);
        indexes_[file_hash] = std::move(bytes);
    }

    // Publishes the entries: a manifest listing them and their files.
    void publish(const std::vector<Entry>& entries) {
        set_manifest(manifest_json(entries));
        for (const Entry& entry : entries) {
            serve_file(entry.path, entry.content);
        }
    }
    void set_manifest(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(body);
        manifest_status_ = status;
    }
    // The text served as mirrors.json; without one the server answers 404.
    void set_mirror_list(std::optional<std::string> list) {
        std::lock_guard lock(mutex_);
        mirror_list_ = std::move(list);
    }
    [[nodiscard]] int mirror_list_requests() {
        std::lock_guard lock(mutex_);
        return mirror_list_requests_;
    }
    // The text served as manifest.json.minisig; without one the server answers 404.
    void set_signature(std::optional<std::string> signature) {
        std::lock_guard lock(mutex_);
        signature_ = std::move(signature);
    }
    // `path` as the server sees it: separators as "/", percent-encoding decoded.
    void serve_file(std::string path, std::string content) {
        std::lock_guard lock(mutex_);
        for (char& c : path) {
            c = c == '\\' ? '/' : c;
        }
        files_[std::move(path)] = std::move(content);
    }
    void answer_file_with(const std::string& path, int status) {
        std::lock_guard lock(mutex_);
        statuses_[path] = status;
    }
    // Sends the first half of the file, waits `pause`, then breaks the connection off.
    void cut_file(const std::string& path, std::chrono::milliseconds pause = {}) {
        std::lock_guard lock(mutex_);
        cut_[path] = pause;
    }
    // Answers the next `count` requests for this file with `status`, then serves it.
    void fail_next(const std::string& path, int count, int status) {
        std::lock_guard lock(mutex_);
        failing_[path] = {count, status};
    }
    // Breaks the next `count` transfers of this file off half-way through what each was asked for.
    void cut_next(const std::string& path, int count) {
        std::lock_guard lock(mutex_);
        cutting_[path] = count;
    }
    // Sends this file in pieces of `piece` bytes, `pause` apart (whole or the range asked for).
    void drip_file(const std::string& path, std::size_t piece, std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex_);
        drips_[path] = {piece, pause};
    }
    // While set, every dripping transfer breaks off at its next piece, as a server that drops connections.
    void drop_transfers(bool drop) { dropping_ = drop; }
    // The body bytes of this file sent so far by dripping transfers.
    [[nodiscard]] std::uint64_t bytes_sent(const std::string& path) {
        std::lock_guard lock(mutex_);
        return bytes_sent_[path];
    }
    // Holds the answer for this file back for `pause` before it is given.
    void delay_file(const std::string& path, std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex_);
        delays_[path] = pause;
    }
    // The most file requests the server was answering at one moment.
    [[nodiscard]] int most_in_flight() const { return most_in_flight_.load(); }

    // Request targets as they arrived, e.g. "/patches/lineage2_h5/files/a%20b.txt".
    [[nodiscard]] std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    // The Range headers of file requests, in order (cpp-httplib answers them with 206 and the part).
    [[nodiscard]] std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    // Forgets the requests seen so far, for the next run's.
    void clear_requests() {
        std::lock_guard lock(mutex_);
        targets_.clear();
        ranges_.clear();
    }
    [[nodiscard]] std::set<int> client_ports() {
        std::lock_guard lock(mutex_);
        return ports_;
    }
    [[nodiscard]] RunSettings settings() const {
        RunSettings settings;
        settings.server_base = http_.base();
        settings.wait_limit = std::chrono::milliseconds(2000);
        settings.retry_wait = std::chrono::milliseconds(20);
        return settings;
    }
    [[nodiscard]] velmora::testing::TestHttpServer& http() { return http_; }
    [[nodiscard]] std::string file_target(const std::string& encoded_path) const {
        return std::string("/patches/") + kGame + "/files/" + encoded_path;
    }

  private:
    // Counts a file request from its arrival until its handler returns.
    class InFlight {
      public:
        explicit InFlight(PatchServer& server) : server_(server) {
            const int now = ++server_.in_flight_;
            int most = server_.most_in_flight_.load();
            while (now > most && !server_.most_in_flight_.compare_exchange_weak(most, now)) {
            }
        }
        ~InFlight() { --server_.in_flight_; }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

      private:
        PatchServer& server_;
    };

    std::chrono::milliseconds delay_for(const std::string& path) {
        std::lock_guard lock(mutex_);
        const auto delay = delays_.find(path);
        return delay == delays_.end() ? std::chrono::milliseconds{} : delay->second;
    }

    void record(const httplib::Request& req) {
        targets_.push_back(req.target);
        ports_.insert(req.remote_port);
    }

    std::mutex mutex_;
    std::string manifest_;
    int manifest_status_ = 200;
    std::optional<std::string> signature_;
    std::optional<std::string> mirror_list_;
    int mirror_list_requests_ = 0;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> statuses_;
    std::map<std::string, std::string> indexes_;
    std::map<std::string, std::chrono::milliseconds> cut_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    struct Failing {
        int count;
        int status;
    };
    std::map<std::string, Failing> failing_;
    std::map<std::string, int> cutting_;
    struct Drip {
        std::size_t piece;
        std::chrono::milliseconds pause;
    };
    std::map<std::string, Drip> drips_;
    std::map<std::string, std::uint64_t> bytes_sent_;
    std::atomic<bool> dropping_{false};
    std::atomic<int> in_flight_{0};
    std::atomic<int> most_in_flight_{0};
    std::vector<std::string> targets_;
    std::vector<std::string> ranges_;
    std::set<int> ports_;
    velmora::testing::TestHttpServer http_;  // last: stops before the state its handlers use goes away
};

}  // namespace velmora::patcher::testing
