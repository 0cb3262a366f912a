#pragma once

// One element of the update list on its way from the server to its target. It is written to a partial file
// beside the target (partial_file.h), never past the size the manifest gives, and hashed as it arrives (the
// partial is never read back, except the part an earlier run left, once, when it is continued); once whole
// and checked, it is flushed to disk and renamed over the target. The partial of an element whose transfer
// broke off stays for the next attempt, or the next run, to continue with a Range request. Every piece of
// state of one transfer lives in this object, so that several can be driven side by side; the last steps
// (finish_writing(), put_in_place()) may run on another thread than the transfer. So that the thread
// receiving the bytes does little else, a large body is written and hashed by a writer of its own
// (write_behind.h), and a small one is kept in memory and only written to its partial by finish_writing().

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_lists.h"
#include "sha256.h"
#include "velmora/net/http_client.h"
#include "velmora/patcher/manifest.h"
#include "velmora/platform/file.h"
#include "write_behind.h"

namespace velmora::patcher {

class FileTransfer {
  public:
    // `may_resume`: continue a partial an earlier run (or attempt) left, when there is one that can be a
    // prefix.
    FileTransfer(std::string_view game_dir, const ServerFile& element, bool may_resume);

    // The bytes of the element's partial that a transfer would continue: its length when it is a regular
    // file no longer than the listed size, else 0. Nothing is opened.
    [[nodiscard]] static std::uint64_t kept_length(std::string_view game_dir, const ServerFile& element);

    // Makes ready to fetch: the way to the target leads through no symbolic link (or junction) out of the
    // game folder, the target's folders exist, and a partial to continue has been looked for. False when the
    // element must not or cannot be fetched.
    [[nodiscard]] bool begin();

    // After begin(): the partial already holds the listed size, and only needs checking (its digest, when
    // the element has one) before it is put in place.
    [[nodiscard]] bool has_whole_partial() const { return whole_partial_; }
    // Whether the whole partial holds the listed file: its digest matches, or the element has none.
    [[nodiscard]] bool whole_partial_matches() const;

    // Takes the partial as a whole, checked file (rebuilt in place, delta_rebuild.h, or left whole by an
    // earlier run): commit() then flushes it, unless it is `already_on_disk`, and puts it in place. False
    // when it cannot be opened.
    [[nodiscard]] bool adopt_whole_partial(bool already_on_disk = false);
    // Whether the partial was adopted already flushed to the disk: no flush is needed before its rename.
    [[nodiscard]] bool on_disk() const { return on_disk_; }

    // "Range: bytes=N-" when a partial of N bytes is continued; nothing otherwise.
    [[nodiscard]] net::Headers request_headers() const;

    // The reply, as net::HeadHandler and net::BodySink take it: false stops the transfer.
    [[nodiscard]] bool on_head(const net::ResponseHead& head);
    [[nodiscard]] bool on_body(std::span<const std::byte> piece);

    enum class Ending {
        commit,      // commit() ends it: the whole file arrived and matched, or a broken-off part is kept
        failed,      // the target is as it was, and nothing is left to do
        start_over,  // a continued partial was no prefix of the file: fetch it again from its first byte
    };
    // After the request; `completed` when the client saw the whole body arrive.
    [[nodiscard]] Ending end(bool completed);

    // After end(): whether another attempt may get what this one did not: the transfer broke off or the
    // server answered 408, 429 or 5xx (a reset, a time-out, a server busy or down for a moment). A broken-off
    // part is first kept (keep_broken_off()) for the next attempt to continue.
    [[nodiscard]] bool may_retry() const { return retryable_; }
    // After Ending::commit of a transfer that broke off: closes the partial, keeping its bytes, on this
    // thread. (The commit queue would do the same, later.)
    void keep_broken_off();

    // After Ending::commit, on any thread, the last two steps. finish_writing() closes the partial, first
    // flushing it to disk when `sync` (else the caller flushes its whole file system before the next step);
    // put_in_place() then renames it over the target when it is whole and `on_disk` (a broken-off part
    // stays for the next run). True when the target now holds the listed file.
    [[nodiscard]] bool finish_writing(bool sync);
    [[nodiscard]] bool put_in_place(bool on_disk);
    // Both, the partial flushed on its own.
    [[nodiscard]] bool commit() { return put_in_place(finish_writing(true)); }

    // Bytes of a small body kept in memory until finish_writing() writes them.
    [[nodiscard]] std::size_t held_bytes() const { return body_.size(); }

    // The folder the partial is written in.
    [[nodiscard]] std::filesystem::path partial_folder() const { return partial_.parent_path(); }

    // Whether the partial could not be written: a fault of this machine, not of the server.
    [[nodiscard]] bool failed_locally() const { return write_failed_ || no_room_; }

    // Bytes the partial holds, a continued part included.
    [[nodiscard]] std::uint64_t written() const { return written_; }
    // Bytes of an earlier run's partial that this transfer continues; 0 when it fetches the whole file.
    [[nodiscard]] std::uint64_t continued_from() const { return continued_ ? resume_from_ : 0; }

  private:
    void discard_partial();
    // Without a digest: cuts the partial to what its record vouches for (removes it when that is nothing).
    void keep_only_trusted(std::uint64_t trusted);
    [[nodiscard]] bool hash_continued_part();
    [[nodiscard]] bool write_held_body();

    std::string game_dir_;
    const ServerFile& element_;
    bool may_resume_;
    std::filesystem::path target_;
    std::filesystem::path partial_;
    platform::File file_;
    Sha256 hash_;                            // of the partial's bytes, in order
    std::uint64_t resume_from_ = 0;          // bytes of an earlier partial asked to be continued
    std::uint64_t written_ = 0;              // bytes the partial holds
    std::atomic<std::uint64_t> synced_ = 0;  // of those, on the disk (tracked without a digest only)
    std::string boot_;                       // this start of the system, for the partial's record
    long status_ = 0;
    bool accepted_ = false;    // the reply's head was taken and the partial opened
    bool continued_ = false;   // the reply continues the partial of an earlier run
    bool refused_ = false;     // a status that is not the file, or a range that does not fit
    bool overflowed_ = false;  // more than the listed size arrived
    bool write_failed_ = false;
    bool no_room_ = false;        // the disk could not set the file's room aside
    bool whole_ = false;          // end() found the file whole and matching
    bool whole_partial_ = false;  // begin() found the partial at the listed size
    bool on_disk_ = false;        // adopted whole, already flushed
    bool retryable_ = false;
    bool in_memory_ = false;  // the body goes to body_, and to the partial only when it is finished
    std::vector<std::byte> body_;
    std::unique_ptr<ChunkListWriter> chunk_list_;  // of a large file fetched whole, fed by the writer
    std::unique_ptr<WriteBehind> writer_;  // for a large body; last, so it has finished before the file goes
};

}  // namespace velmora::patcher
