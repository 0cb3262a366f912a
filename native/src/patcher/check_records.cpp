#include "check_records.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "replace_beside.h"
#include "velmora/json_depth.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormat = "velmora-verified-1";

}  // namespace

std::chrono::nanoseconds time_to_settle(const platform::FileStamp& stamp) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::chrono::nanoseconds latest(std::max(stamp.modified_ns, stamp.changed_ns));
    constexpr std::int64_t kSecond = 1'000'000'000;
    const bool fine = stamp.modified_ns % kSecond != 0 || stamp.changed_ns % kSecond != 0;
    const std::chrono::nanoseconds settle = fine ? std::chrono::nanoseconds(kFineSettleTime) : kSettleTime;
    return std::max(std::chrono::nanoseconds::zero(), latest + settle - now);
}

bool names_check_records(std::string_view entry_path) {
    while (entry_path.starts_with("./") || entry_path.starts_with(".\\")) {
        entry_path.remove_prefix(2);
    }
    if (entry_path.size() != kCheckRecordsName.size()) {
        return false;
    }
    for (std::size_t i = 0; i < entry_path.size(); ++i) {
        const char c = entry_path[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kCheckRecordsName[i]) {
            return false;
        }
    }
    return true;
}

CheckRecords CheckRecords::load(const fs::path& game_folder) {
    CheckRecords loaded;
    const fs::path file = game_folder / kCheckRecordsName;
    std::error_code error;
    const auto stamp = platform::file_stamp(file, error);
    if (!stamp || stamp->size > kMaxCheckRecordsBytes) {
        return loaded;
    }
    std::ifstream input(file, std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    const std::string body = text.str();
    if (!input || nests_deeper_than(body)) {
        return loaded;
    }
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || document.value("format", "") != kFormat || !document.contains("files") ||
        !document["files"].is_array()) {
        return loaded;
    }
    std::map<std::string, Record> records;
    for (const auto& item : document["files"]) {
        const auto text_of = [&](const char* name) -> const std::string* {
            const auto it = item.find(name);
            return it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        const auto number_of = [&](const char* name, auto& out) {
            const auto it = item.find(name);
            if (it == item.end() || !it->is_number_integer()) {
                return false;
            }
            out = it->get<std::remove_reference_t<decltype(out)>>();
            return true;
        };
        if (!item.is_object()) {
            return loaded;  // damaged: trust nothing of it
        }
        const std::string* path = text_of("path");
        const std::string* hash = text_of("hash");
        Record record;
        if (path == nullptr || hash == nullptr || !number_of("size", record.stamp.size) ||
            !number_of("modified_ns", record.stamp.modified_ns) ||
            !number_of("changed_ns", record.stamp.changed_ns) || !number_of("device", record.stamp.device) ||
            !number_of("file_id", record.stamp.file_id)) {
            return loaded;
        }
        record.hash = *hash;
        records[*path] = std::move(record);
    }
    loaded.records_ = std::move(records);
    return loaded;
}

bool CheckRecords::trusts(const std::string& path, const std::string& hash,
                          const platform::FileStamp& now) const {
    const std::lock_guard lock(*mutex_);
    const auto found = records_.find(path);
    return found != records_.end() && found->second.hash == hash && found->second.stamp == now;
}

bool CheckRecords::knows(const std::string& path) const {
    const std::lock_guard lock(*mutex_);
    return records_.contains(path);
}

bool CheckRecords::shows_changed(const std::string& path, const std::string& hash,
                                 const platform::FileStamp& now) const {
    const std::lock_guard lock(*mutex_);
    const auto found = records_.find(path);
    return found != records_.end() && found->second.hash != hash && found->second.stamp == now;
}

void CheckRecords::record(const std::string& path, const std::string& hash,
                          const platform::FileStamp& stamp) {
    const std::lock_guard lock(*mutex_);
    records_[path] = Record{hash, stamp};
}

bool CheckRecords::same_as(const CheckRecords& other) const {
    const std::scoped_lock lock(*mutex_, *other.mutex_);
    return !records_.empty() && records_ == other.records_;
}

bool CheckRecords::save(const fs::path& game_folder) const {
    const fs::path file = game_folder / kCheckRecordsName;
    std::error_code error;
    const std::lock_guard lock(*mutex_);
    if (records_.empty()) {
        fs::remove(file, error);
        return !error;
    }
    // Written as it is made, a piece at a time: for a client of tens of thousands of files, a document built
    // whole took a tree and a text of several MB for a moment.
    const auto write = [this](platform::File& out, std::error_code& write_error) {
        constexpr std::size_t kPiece = std::size_t{64} * 1024;
        std::string text;
        text.reserve(kPiece + 1024);
        const auto quoted = [](const std::string& value) {
            return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        text += R"({"format":")";
        text += kFormat;
        text += R"(","files":[)";
        const char* separator = "";
        for (const auto& [path, record] : records_) {
            text += separator;
            separator = ",";
            text += R"({"path":)" + quoted(path) + R"(,"hash":)" + quoted(record.hash);
            text += R"(,"size":)" + std::to_string(record.stamp.size);
            text += R"(,"modified_ns":)" + std::to_string(record.stamp.modified_ns);
            text += R"(,"changed_ns":)" + std::to_string(record.stamp.changed_ns);
            text += R"(,"device":)" + std::to_string(record.stamp.device);
            text += R"(,"file_id":)" + std::to_string(record.stamp.file_id) + "}";
            if (text.size() >= kPiece) {
                if (!out.write_all(std::as_bytes(std::span(text)), write_error)) {
                    return false;
                }
                text.clear();
            }
        }
        text += "]}";
        return out.write_all(std::as_bytes(std::span(text)), write_error);
    };
    return replace_beside(file, false, write, error);
}

}  // namespace velmora::patcher
