#include "file_transfer.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/patcher/file_digest.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/platform/boot.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

// Bodies this large are written and hashed on a thread of their own as they arrive; smaller ones are kept
// in memory and written as they are put in place, so that the thread receiving them touches no file.
constexpr std::uint64_t kWriteBehindFrom = std::uint64_t{1} << 20;

// The first byte a "Content-Range: bytes FIRST-LAST/TOTAL" header names, when TOTAL is `size` (or "*").
std::optional<std::uint64_t> range_start(const net::ResponseHead& head, std::uint64_t size) {
    const auto value = head.header("Content-Range");
    constexpr std::string_view kUnit = "bytes ";
    if (!value || !value->starts_with(kUnit)) {
        return std::nullopt;
    }
    const std::string_view text = std::string_view(*value).substr(kUnit.size());
    std::uint64_t first = 0;
    const auto [dash, error] = std::from_chars(text.data(), text.data() + text.size(), first);
    const auto slash = text.find('/');
    if (error != std::errc() || *dash != '-' || slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view total = text.substr(slash + 1);
    if (total != "*" && total != std::to_string(size)) {
        return std::nullopt;
    }
    return first;
}

}  // namespace

FileTransfer::FileTransfer(std::string_view game_dir, const ServerFile& element, bool may_resume)
    : game_dir_(game_dir),
      element_(element),
      may_resume_(may_resume),
      target_(local_target(game_dir, element.path)),
      partial_(target_.parent_path() / partial_name(element)) {}

std::uint64_t FileTransfer::kept_length(std::string_view game_dir, const ServerFile& element) {
    const fs::path partial = local_target(game_dir, element.path).parent_path() / partial_name(element);
    std::error_code error;
    const auto status = fs::symlink_status(partial, error);
    if (error || !fs::is_regular_file(status)) {
        return 0;
    }
    const auto size = fs::file_size(partial, error);
    if (error || size > element.size) {
        return 0;
    }
    // Without a digest nothing would catch bytes a power cut left unwritten: only what the record vouches
    // for.
    return element.hash ? size : trusted_partial_length(partial, size);
}

bool FileTransfer::begin() {
    if (leads_out_of_folder(game_dir_, element_.path)) {
        return false;
    }
    std::error_code error;
    fs::create_directories(target_.parent_path(),
                           error);  // a missing folder makes the partial's creation fail
    if (!element_.hash) {
        boot_ = platform::boot_identity();
    }
    if (may_resume_) {
        const auto size = kept_length(game_dir_, element_);
        if (!element_.hash) {
            keep_only_trusted(size);
        }
        if (size > 0 && size < element_.size) {
            resume_from_ = size;
        } else if (size > 0 && size == element_.size) {
            whole_partial_ = true;
        }
    }
    return true;
}

void FileTransfer::keep_only_trusted(std::uint64_t trusted) {
    std::error_code error;
    const auto size = fs::file_size(partial_, error);
    if (!error && size > trusted) {
        if (trusted > 0) {
            fs::resize_file(partial_, trusted, error);
        }
        if (trusted == 0 || error) {
            remove_partial(partial_);
            return;
        }
    }
    const auto record = read_partial_record(partial_);
    synced_ = record ? std::min(record->synced, trusted) : 0;
}

bool FileTransfer::whole_partial_matches() const {
    if (!element_.hash) {
        return true;
    }
    std::error_code error;
    const auto digest = file_digest(partial_, error);
    return digest && *digest == *element_.hash;
}

bool FileTransfer::adopt_whole_partial(bool already_on_disk) {
    std::error_code error;
    file_ = platform::File::open_for_appending(partial_, error);
    if (!file_.is_open()) {
        return false;
    }
    accepted_ = true;
    whole_ = true;
    on_disk_ = already_on_disk;
    written_ = element_.size;
    return true;
}

net::Headers FileTransfer::request_headers() const {
    if (resume_from_ == 0) {
        return {};
    }
    return {{"Range", "bytes=" + std::to_string(resume_from_) + "-"}};
}

bool FileTransfer::on_head(const net::ResponseHead& head) {
    status_ = head.status;
    if (!head.success()) {
        refused_ = true;  // an error page is never taken for the file
        return false;
    }
    std::error_code error;
    std::uint64_t first = 0;
    if (head.status == 206) {
        const auto start = range_start(head, element_.size);
        if (resume_from_ == 0 || start != resume_from_) {
            refused_ = true;  // a part that was not asked for, or not the part asked for
            return false;
        }
        first = resume_from_;
        continued_ = true;
        file_ = platform::File::open_for_appending(partial_, error);
        if (file_.is_open() && !hash_continued_part()) {
            refused_ = true;  // the partial changed meanwhile, or cannot be read: fetch the file whole
            continued_ = false;
            return false;
        }
    } else if (element_.size < kWriteBehindFrom) {
        in_memory_ = true;
    } else {
        // The whole file: whatever an earlier run left is started over.
        remove_partial(partial_);
        synced_ = 0;
        file_ = platform::File::create_new(partial_, error);
    }
    if (!in_memory_ && !file_.is_open()) {
        write_failed_ = true;
        return false;
    }
    if (!in_memory_ && !file_.reserve(element_.size, error)) {
        no_room_ = true;  // the disk is full: said at once, and what an earlier run kept stays
        return false;
    }
    accepted_ = true;
    written_ = first;
    if (!element_.hash && !in_memory_) {
        // Before its first byte: a process killed meanwhile leaves a partial whose bytes the next run trusts.
        (void)write_partial_record(partial_, {boot_, synced_}, false);
    }
    if (const auto length = head.content_length(); length && *length > element_.size - first) {
        overflowed_ = true;  // announced longer than the listed file
        return false;
    }
    if (!in_memory_ && element_.size - first >= kWriteBehindFrom) {
        WriteBehind::SyncedCallback on_synced;
        if (!element_.hash) {
            // Recorded as it reaches the disk: after a power cut the next run continues from there.
            on_synced = [this, first](std::uint64_t covered) {
                synced_ = first + covered;
                (void)write_partial_record(partial_, {boot_, synced_}, true);
            };
        }
        writer_ =
            std::make_unique<WriteBehind>(file_, element_.hash ? &hash_ : nullptr, std::move(on_synced));
        // A large file fetched whole is cut into chunks on its way, so that its next version can be rebuilt
        // without reading it first.
        if (element_.hash && first == 0 && element_.size >= kIndexFrom) {
            chunk_list_ =
                std::make_unique<ChunkListWriter>(game_folder(game_dir_), *element_.hash, element_.size);
            writer_->also_feed(
                [list = chunk_list_.get()](std::span<const std::byte> bytes) { list->add(bytes); });
        }
    }
    return true;
}

bool FileTransfer::on_body(std::span<const std::byte> piece) {
    if (piece.size() > element_.size - written_) {
        overflowed_ = true;  // stop as soon as more arrives than the manifest lists
        return false;
    }
    std::error_code error;
    if (in_memory_) {
        body_.insert(body_.end(), piece.begin(), piece.end());
    } else if (writer_ ? !writer_->add(piece) : !file_.write_all(piece, error)) {
        write_failed_ = true;
        return false;
    }
    written_ += piece.size();
    // A large body's writer hashes it; a failed hash shows as a digest that cannot be given.
    if (element_.hash && !writer_) {
        (void)hash_.update(piece);
    }
    return true;
}

// Feeds the bytes an earlier run left (exactly resume_from_ of them) to the hash, before what arrives.
bool FileTransfer::hash_continued_part() {
    std::error_code error;
    platform::File part = platform::File::open_for_reading(partial_, error);
    if (!part.is_open()) {
        return false;
    }
    std::vector<std::byte> buffer(kDigestReadSize);
    std::uint64_t read = 0;
    for (;;) {
        const auto count = part.read(buffer, error);
        if (!count) {
            return false;
        }
        if (*count == 0) {
            return read == resume_from_;
        }
        read += *count;
        if (read > resume_from_ || !hash_.update(std::span(buffer).first(*count))) {
            return false;
        }
    }
}

void FileTransfer::discard_partial() {
    chunk_list_.reset();  // after the writer's finish(): nothing feeds it any more
    std::vector<std::byte>().swap(body_);
    in_memory_ = false;
    std::error_code error;
    (void)file_.close(error);
    remove_partial(partial_);
}

FileTransfer::Ending FileTransfer::end(bool completed) {
    if (writer_ && !writer_->finish()) {
        write_failed_ = true;
    }
    retryable_ = (!accepted_ && !refused_ && status_ == 0) ||
                 (refused_ && (status_ == 408 || status_ == 429 || (status_ >= 500 && status_ <= 599))) ||
                 (accepted_ && !completed && !overflowed_ && !write_failed_);
    if (refused_ && resume_from_ > 0 && (status_ == 416 || status_ == 206)) {
        discard_partial();  // the server holds no such range of this file
        return Ending::start_over;
    }
    if (!accepted_ || no_room_) {
        return Ending::failed;
    }
    if (overflowed_ || write_failed_ || (!element_.hash && completed && written_ != element_.size)) {
        discard_partial();
        return Ending::failed;
    }
    if (!completed) {
        return Ending::commit;  // broken off: the bytes so far are a prefix of the file, for the next run
    }
    if (element_.hash) {
        const auto digest = hash_.hex_digest();
        if (!digest || *digest != *element_.hash) {
            discard_partial();
            return continued_ ? Ending::start_over : Ending::failed;
        }
    }
    whole_ = true;
    if (chunk_list_) {
        (void)chunk_list_->commit();  // best effort: without it the next version reads this file first
        chunk_list_.reset();
    }
    return Ending::commit;
}

void FileTransfer::keep_broken_off() {
    (void)put_in_place(finish_writing(false));
}

bool FileTransfer::finish_writing(bool sync) {
    std::error_code error;
    if (in_memory_ && !write_held_body()) {
        return false;
    }
    const bool synced = !sync || on_disk_ || file_.sync(error);
    if (sync && synced) {
        synced_ = written_;
    }
    return file_.close(error) && synced;
}

bool FileTransfer::write_held_body() {
    const std::vector<std::byte> body = std::exchange(body_, {});
    in_memory_ = false;
    std::error_code error;
    remove_partial(partial_);  // whatever an earlier run left is started over
    synced_ = 0;
    file_ = platform::File::create_new(partial_, error);
    return file_.is_open() && file_.write_all(body, error);
}

bool FileTransfer::put_in_place(bool on_disk) {
    std::error_code error;
    if (!whole_) {
        if (written_ == 0) {
            remove_partial(partial_);
        } else if (!element_.hash) {
            (void)write_partial_record(partial_, {boot_, std::min<std::uint64_t>(synced_, written_)}, false);
        }
        return false;
    }
    // On disk before it takes the target's place: a crash after the rename never leaves a target whose
    // bytes were lost.
    if (!on_disk) {
        discard_partial();
        return false;
    }
    fs::rename(partial_, target_, error);
    if (error) {
        discard_partial();
        return false;
    }
    if (!element_.hash) {
        fs::remove(partial_record_path(partial_), error);
    }
    return true;
}

}  // namespace velmora::patcher
