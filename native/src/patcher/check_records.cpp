/*
 * Reads, answers from and writes the table of verified files. A load hands the text to
 * RecordsReader, a state machine fed by nlohmann's SAX parser, and accepts its map only once the
 * whole document has passed; otherwise the table stays empty. The lookups then compare a caller's
 * digest and a freshly taken stamp with that table, while record and keep_only alter it. Lookups
 * and save share the mutex, and the two altering calls hold it alone. The member names and format
 * that save writes by hand must match what the reader expects, or the next load yields nothing.
 */
#include "check_records.h"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "replace_beside.h"
#include "velmora/json_depth.h"
#include "velmora/patcher/local_path.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

// Written by save and demanded by the reader, so changing it makes existing record files load as
// empty and every file is read again.
constexpr std::string_view kFormat = "velmora-verified-1";

// Reads the record file straight into records: a document tree of tens of thousands of records cost more than
// the rest of a start-up check. Members may come in any order, unknown ones are passed over; a record without
// all of its members, or of the wrong kinds, makes the whole file damaged.
template <typename Record>
class RecordsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return value(Kind::other); }
    bool boolean(bool /*unused*/) override { return value(Kind::other); }
    // The parser calls this for negative numbers. The cast wraps, and member() casts the two times
    // back: -1 becomes 2^64 - 1 here and -1 again there, so times before the epoch survive.
    bool number_integer(number_integer_t number) override {
        number_ = static_cast<std::uint64_t>(number);
        return value(Kind::integer);
    }
    bool number_unsigned(number_unsigned_t number) override {
        number_ = number;
        return value(Kind::integer);
    }
    // Even 1.0 arrives here, as does an integer too large for 64 bits; neither counts as an
    // integer member.
    bool number_float(number_float_t /*unused*/, const string_t& /*unused*/) override {
        return value(Kind::other);
    }
    // The pointer is good only during this callback. value() uses it at once, and member() may
    // move the text out of the parser's buffer.
    bool string(string_t& text) override {
        text_ = &text;
        return value(Kind::string);
    }
    bool binary(binary_t& /*unused*/) override { return false; }
    bool start_object(std::size_t /*unused*/) override {
        if (frames_.empty()) {
            frames_.push_back(Frame::root);
            return true;
        }
        if (frames_.back() == Frame::files) {
            // Clears the `seen` bits too, so that a record cannot be completed by members of the
            // one before it.
            item_ = {};
            frames_.push_back(Frame::item);
            return true;
        }
        return skip_container();
    }
    // The first frame is always root, so a size of 1 means directly inside it; a "files" array
    // nested deeper is skipped like other unknown content.
    bool start_array(std::size_t /*unused*/) override {
        if (frames_.size() == 1 && slot_ == Slot::files) {
            files_seen_ = true;
            records_.clear();  // a later "files" stands for the earlier one
            frames_.push_back(Frame::files);
            return true;
        }
        return skip_container();
    }
    bool key(string_t& name) override {
        // Resetting first makes unknown names, and names inside skipped containers, leave no slot
        // behind for the value that follows.
        slot_ = Slot::none;
        if (frames_.back() == Frame::root) {
            slot_ = name == "format" ? Slot::format : name == "files" ? Slot::files : Slot::none;
        } else if (frames_.back() == Frame::item) {
            for (std::size_t i = 0; i < kItemNames.size(); ++i) {
                if (name == kItemNames[i]) {
                    // Relies on kItemNames having the order of the slots from Slot::path on:
                    // "size" is at index 2, and path (3) + 2 gives Slot::size (5).
                    slot_ = static_cast<Slot>(static_cast<int>(Slot::path) + static_cast<int>(i));
                }
            }
        }
        return true;
    }
    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }
    bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/,
                     const nlohmann::detail::exception& /*unused*/) override {
        return false;
    }

    // Parsing without an error is not enough: `{}` is valid JSON but has neither the format nor a
    // list. The format is judged only here, since it may follow "files" in the document.
    [[nodiscard]] bool complete() const { return frames_.empty() && format_matches_ && files_seen_; }
    [[nodiscard]] std::map<std::string, Record>&& take() { return std::move(records_); }

  private:
    enum class Frame : std::uint8_t { root, files, item, skipped };
    enum class Kind : std::uint8_t { integer, string, other };
    enum class Slot : std::uint8_t {
        none,
        format,
        files,
        path,
        hash,
        size,
        modified_ns,
        changed_ns,
        device,
        file_id
    };
    static constexpr std::array<std::string_view, 7> kItemNames = {
        "path", "hash", "size", "modified_ns", "changed_ns", "device", "file_id"};

    struct Item {
        std::string path;
        Record record;
        std::uint8_t seen = 0;  // a bit per member of kItemNames
    };

    // Takes the scalar values; containers go through start_object and start_array. Returning false
    // makes the parser stop, which refuses the whole document.
    bool value(Kind kind) {
        if (frames_.empty()) {
            return false;  // the document is no object
        }
        switch (frames_.back()) {
            case Frame::root:
                if (slot_ == Slot::format) {
                    format_matches_ = kind == Kind::string && *text_ == kFormat;
                } else if (slot_ == Slot::files) {
                    return false;  // not a list
                }
                return true;
            case Frame::files:
                return false;  // a record that is no object
            case Frame::item:
                return member(kind);
            case Frame::skipped:
                return true;
        }
        return false;
    }

    bool member(Kind kind) {
        if (slot_ == Slot::none || slot_ == Slot::format || slot_ == Slot::files) {
            return true;
        }
        // One bit per slot, counted from Slot::path: path is 1, hash 2, size 4, up to file_id with
        // 64.
        const auto bit =
            static_cast<std::uint8_t>(1U << (static_cast<int>(slot_) - static_cast<int>(Slot::path)));
        const bool text_member = slot_ == Slot::path || slot_ == Slot::hash;
        if (kind != (text_member ? Kind::string : Kind::integer)) {
            // Parsing goes on after a value of the wrong kind, but the cleared bit makes
            // end_container() refuse the record, unless a later member of the same name supplies a
            // good value.
            item_.seen &= static_cast<std::uint8_t>(~bit);
            return true;
        }
        item_.seen |= bit;
        platform::FileStamp& stamp = item_.record.stamp;
        switch (slot_) {
            case Slot::path:
                item_.path = std::move(*text_);
                break;
            case Slot::hash:
                item_.record.hash = std::move(*text_);
                break;
            case Slot::size:
                stamp.size = number_;
                break;
            case Slot::modified_ns:
                stamp.modified_ns = static_cast<std::int64_t>(number_);
                break;
            case Slot::changed_ns:
                stamp.changed_ns = static_cast<std::int64_t>(number_);
                break;
            case Slot::device:
                stamp.device = number_;
                break;
            case Slot::file_id:
                stamp.file_id = number_;
                break;
            default:
                break;
        }
        return true;
    }

    bool skip_container() {
        if (frames_.empty() || frames_.back() == Frame::files) {
            return false;  // the document, or a record, is no object
        }
        if (frames_.back() == Frame::root && slot_ == Slot::files) {
            return false;  // "files" is no list
        }
        frames_.push_back(Frame::skipped);
        return true;
    }

    bool end_container() {
        // There is always a frame to pop: a start that pushes none returns false, and the parser
        // then stops before any matching end.
        const Frame ended = frames_.back();
        frames_.pop_back();
        if (ended == Frame::item) {
            // With seven names the full mask is (1 << 7) - 1 = 127; a record lacking only "size"
            // ends at 123 and is refused.
            if (item_.seen != (1U << kItemNames.size()) - 1) {
                return false;  // a record without all of its members
            }
            // When a path occurs twice, the later record replaces the earlier one.
            records_[std::move(item_.path)] = std::move(item_.record);
        }
        slot_ = Slot::none;
        return true;
    }

    std::vector<Frame> frames_;
    Slot slot_ = Slot::none;
    Item item_;
    std::uint64_t number_ = 0;
    string_t* text_ = nullptr;
    bool format_matches_ = false;
    bool files_seen_ = false;
    std::map<std::string, Record> records_;
};

}  // namespace

// Stamps are taken as nanoseconds since system_clock's epoch, since they are subtracted from it
// directly. A fine stamp 30 ms old gives 100 - 30 = 70 ms; one of whole seconds, 500 ms old, gives
// 1.5 s; a fine one 10 s ahead gives 10.1 s.
std::chrono::nanoseconds time_to_settle(const platform::FileStamp& stamp) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::chrono::nanoseconds latest(std::max(stamp.modified_ns, stamp.changed_ns));
    constexpr std::int64_t kSecond = 1'000'000'000;
    // A fraction in either time is enough to show a fine clock. Both must be whole seconds for the
    // longer wait to apply.
    const bool fine = stamp.modified_ns % kSecond != 0 || stamp.changed_ns % kSecond != 0;
    const std::chrono::nanoseconds settle = fine ? std::chrono::nanoseconds(kFineSettleTime) : kSettleTime;
    return std::max(std::chrono::nanoseconds::zero(), latest + settle - now);
}

// Strips repeated prefixes, so "././" before the name still matches, while a path through a
// subfolder does not, as the whole remainder is compared.
bool names_check_records(std::string_view entry_path) {
    while (entry_path.starts_with("./") || entry_path.starts_with(".\\")) {
        entry_path.remove_prefix(2);
    }
    return same_name_ignoring_case(entry_path, kCheckRecordsName);
}

CheckRecords CheckRecords::load(const fs::path& game_folder) {
    CheckRecords loaded;
    const auto body = read_own_file(game_folder / kCheckRecordsName, kMaxCheckRecordsBytes);
    if (!body || nests_deeper_than(*body)) {
        return loaded;
    }
    RecordsReader<Record> reader;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(body->begin(), body->end(), &reader);
    } catch (const nlohmann::json::exception&) {
        parsed = false;  // the reader refuses what it cannot take; this is a safety net
    }
    if (!parsed || !reader.complete()) {
        return loaded;  // damaged or foreign: trust nothing of it
    }
    std::map<std::string, Record> records = reader.take();
    // Assigned only after every check has passed, so a document that breaks off halfway leaves
    // none of its earlier records in the result.
    loaded.records_ = std::move(records);
    return loaded;
}

// For the same arguments this and shows_changed() cannot both be true. Both are false when there
// is no record or the stamp differs, and then the records settle nothing about the file.
bool CheckRecords::trusts(const std::string& path, const std::string& hash,
                          const platform::FileStamp& now) const {
    const std::shared_lock lock(*mutex_);
    const auto found = records_.find(path);
    return found != records_.end() && found->second.hash == hash && found->second.stamp == now;
}

bool CheckRecords::knows(const std::string& path) const {
    const std::shared_lock lock(*mutex_);
    return records_.contains(path);
}

bool CheckRecords::shows_changed(const std::string& path, const std::string& hash,
                                 const platform::FileStamp& now) const {
    const std::shared_lock lock(*mutex_);
    const auto found = records_.find(path);
    return found != records_.end() && found->second.hash != hash && found->second.stamp == now;
}

std::optional<std::string> CheckRecords::recorded_hash(const std::string& path,
                                                       const platform::FileStamp& now) const {
    const std::shared_lock lock(*mutex_);
    const auto found = records_.find(path);
    if (found == records_.end() || found->second.stamp != now) {
        return std::nullopt;
    }
    return found->second.hash;
}

void CheckRecords::record(const std::string& path, const std::string& hash,
                          const platform::FileStamp& stamp) {
    // The record is made before the lock is taken, so that the threads of a check wait for each other only
    // while it is linked in.
    std::map<std::string, Record> made;
    made.emplace(path, Record{hash, stamp});
    auto node = made.extract(made.begin());
    const std::lock_guard lock(*mutex_);
    // A node for a new path is linked in without allocating under the lock. For a path already
    // present, insert hands the node back, and its value then overwrites the old record.
    auto placed = records_.insert(std::move(node));
    if (!placed.inserted) {
        placed.position->second = std::move(placed.node.mapped());
    }
}

// `keep` runs with the mutex held exclusively, so it must not call back into this object.
void CheckRecords::keep_only(const std::function<bool(const std::string&)>& keep) {
    const std::lock_guard lock(*mutex_);
    std::erase_if(records_, [&keep](const auto& item) { return !keep(item.first); });
}

bool CheckRecords::same_as(const CheckRecords& other) const {
    // scoped_lock takes both mutexes without deadlock, even if another thread compares the same
    // two the other way round.
    const std::scoped_lock lock(*mutex_, *other.mutex_);
    // Two empty tables count as different, which leads a caller on to save(), where an empty table
    // removes the file.
    return !records_.empty() && records_ == other.records_;
}

bool CheckRecords::save(const fs::path& game_folder) const {
    const fs::path file = game_folder / kCheckRecordsName;
    std::error_code error;
    // Held until the file is written: lookups go on meanwhile, but record() and keep_only() wait.
    const std::shared_lock lock(*mutex_);
    if (records_.empty()) {
        // Removing a file that does not exist sets no error, so an empty table with no file on
        // disk counts as saved.
        fs::remove(file, error);
        return !error;
    }
    // Written as it is made, a piece at a time: for a client of tens of thousands of files, a document built
    // whole took a tree and a text of several MB for a moment.
    const auto write = [this](platform::File& out, std::error_code& write_error) {
        constexpr std::size_t kPiece = std::size_t{64} * 1024;
        std::string text;
        text.reserve(kPiece + 1024);
        // Escapes quotes and backslashes as JSON needs. Bytes that are not valid UTF-8 become the
        // replacement character, where the default handler would throw.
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
            // Checked after each whole record, so a piece may pass 64 KiB by part of one; the
            // extra 1024 bytes reserved above leave room for that.
            if (text.size() >= kPiece) {
                if (!out.write_all(std::as_bytes(std::span(text)), write_error)) {
                    return false;
                }
                text.clear();
            }
        }
        text += "]}";
        // Writes what is left since the last full piece, which for a small table is the whole
        // document.
        return out.write_all(std::as_bytes(std::span(text)), write_error);
    };
    return replace_beside(file, false, write, error);
}

}  // namespace velmora::patcher
