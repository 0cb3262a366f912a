/*
 * Keeps chunk lists in a folder of the game folder, each named by its file's digest. A list is
 * first written under a temporary name in that folder, by write_chunk_list_aside() or piece by
 * piece by ChunkListWriter, and then renamed into place, so a list cut off midway does not stand
 * under a digest's name. read_chunk_list() checks a list in full before handing out its chunks,
 * and prune_chunk_lists() clears what is no longer wanted. Failures are reported as false or an
 * empty path, and the list is then simply not kept.
 */
#include "chunk_lists.h"

#include <random>
#include <system_error>
#include <utility>

#include "replace_beside.h"
#include "velmora/patcher/local_path.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestHexLength = 64;
// Entries are written in pieces of about this size.
constexpr std::size_t kWritePiece = std::size_t{64} * 1024;
// The dots in such a name keep it from passing list_name(), so pruning takes a leftover away.
constexpr std::string_view kUnfinishedSuffix = ".part";

// The list's file name: the digest in lower-case hex; empty for anything else, which never names a file.
std::string list_name(std::string_view hash) {
    // The name becomes part of a path, so anything but 64 hex digits is refused; that also rules
    // out separators and "..". Lower-casing gives one digest one file name.
    if (hash.size() != kDigestHexLength) {
        return {};
    }
    std::string name(hash);
    for (char& c : name) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) {
            return {};
        }
    }
    return name;
}

fs::path lists_folder(const fs::path& game_folder) {
    return game_folder / fs::path(std::string(kChunkListsFolder));
}

// A file of its own beside the list's place (two entries may hold the same file), with the folder made;
// empty when it cannot be.
fs::path aside_path(const fs::path& game_folder, std::string_view hash) {
    const std::string name = list_name(hash);
    std::error_code error;
    if (name.empty() || !platform::create_folders(lists_folder(game_folder), error)) {
        return {};
    }
    std::random_device random;
    const auto tag = (std::uint64_t{random()} << 32) | random();
    // It lies in the same folder as the final name, so putting the list in place is a plain rename
    // within one file system.
    return lists_folder(game_folder) / (name + "." + std::to_string(tag) + std::string(kUnfinishedSuffix));
}

}  // namespace

// "./.velmora-chunks/x" matches, as does the same with backslashes; "data/.velmora-chunks/x" does
// not, because its first part is "data".
bool names_chunk_lists(std::string_view entry_path) {
    // The first part that is neither empty nor "." names the folder the entry lies in.
    while (!entry_path.empty()) {
        const auto separator = entry_path.find_first_of("/\\");
        const std::string_view part = entry_path.substr(0, separator);
        if (!part.empty() && part != ".") {
            return same_name_ignoring_case(part, kChunkListsFolder);
        }
        entry_path =
            separator == std::string_view::npos ? std::string_view() : entry_path.substr(separator + 1);
    }
    return false;
}

bool read_chunk_list(const fs::path& game_folder, std::string_view hash, std::uint64_t size,
                     const ChunkIndex& like, const std::function<void(const Chunk&)>& on_chunk) {
    const std::string name = list_name(hash);
    if (name.empty()) {
        return false;
    }
    const auto body = read_own_file(lists_folder(game_folder) / name, kMaxIndexBytes);
    if (!body) {
        return false;
    }
    // Read through once to see that all of it holds, then once more for the chunks.
    const auto head = read_chunk_index(*body, size, [](const Chunk&) {});
    // Chunks cut with other parameters, or digests of another length, could not be compared with
    // those of `like`.
    if (!head || head->params != like.params || head->digest_bytes != like.digest_bytes) {
        return false;
    }
    return read_chunk_index(*body, size, on_chunk).has_value();
}

// The bytes are not examined here; read_chunk_list() does that. The caller then owns the file: it
// stays until it is put in place, removed or pruned.
fs::path write_chunk_list_aside(const fs::path& game_folder, std::string_view hash,
                                std::string_view index_bytes) {
    std::error_code error;
    fs::path aside = aside_path(game_folder, hash);
    if (aside.empty()) {
        return {};
    }
    platform::File file = platform::File::create_new(aside, error);
    if (!file.is_open() || !file.write_all(std::as_bytes(std::span(index_bytes)), error) ||
        !file.close(error)) {
        fs::remove(aside, error);
        return {};
    }
    return aside;
}

// The rename replaces a list already there. If it fails, the file aside is removed, so in either
// case the caller has nothing left to clean up.
bool put_chunk_list_in_place(const fs::path& aside, const fs::path& game_folder, std::string_view hash) {
    const std::string name = list_name(hash);
    std::error_code error;
    if (!aside.empty() && !name.empty()) {
        fs::rename(aside, lists_folder(game_folder) / name, error);
        if (!error) {
            return true;
        }
    }
    fs::remove(aside, error);
    return false;
}

// Must not run while a list is being written, whose temporary file would count as a leftover.
void prune_chunk_lists(const fs::path& game_folder, const std::function<bool(std::string_view)>& keep) {
    const fs::path folder = lists_folder(game_folder);
    std::error_code error;
    // symlink_status does not follow links, so a link standing in the folder's place is left alone
    // with what it points to.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return;
    }
    // Gathered first and removed afterwards, so that the folder does not change under the
    // iterator.
    std::vector<fs::path> unwanted;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = platform::utf8_from_path(it->path().filename());
        // Also true for a name with upper-case digits, which list_name() turns into a different
        // one.
        if (list_name(name) != name || !keep(name)) {
            unwanted.push_back(it->path());
        }
    }
    for (const fs::path& path : unwanted) {
        fs::remove(path, error);
    }
    fs::remove(folder, error);  // only when nothing is left in it
}

struct ChunkListWriter::Work {
    fs::path game_folder;
    std::string hash;
    fs::path unfinished;
    platform::File file;
    ChunkIndex head;  // its chunks stay empty: they go to the file as they come
    std::uint64_t chunk_count = 0;
    std::uint64_t covered = 0;
    std::string pending;
    bool failed = false;
    std::optional<Chunker> chunker;

    void take(const Chunk& chunk) {
        append_chunk_entry(pending, chunk, head.digest_bytes);
        ++chunk_count;
        // Adds up the lengths for commit(), which compares them with the size announced.
        covered += chunk.length;
        if (pending.size() >= kWritePiece) {
            write_pending();
        }
    }

    void write_pending() {
        std::error_code error;
        // Once a write has failed nothing more is written, since the list would have a gap;
        // `pending` is still emptied, so it does not pile up.
        failed = failed || !file.write_all(std::as_bytes(std::span(pending)), error);
        pending.clear();
    }
};

// A failure here only sets `failed`; add() then ignores its bytes and commit() returns false. The
// sink may hold a reference to `work` because Work lives on the heap and owns the chunker.
ChunkListWriter::ChunkListWriter(const fs::path& game_folder, std::string_view hash, std::uint64_t size)
    : work_(std::make_unique<Work>()) {
    Work& work = *work_;
    work.head.file_size = size;
    work.game_folder = game_folder;
    work.hash = hash;
    work.unfinished = aside_path(game_folder, hash);
    std::error_code error;
    if (work.unfinished.empty()) {
        work.failed = true;
        return;
    }
    work.file = platform::File::create_new(work.unfinished, error);
    if (!work.file.is_open()) {
        work.failed = true;
        return;
    }
    work.pending = chunk_index_head(work.head, 0);  // the count is written once known
    work.pending.reserve(kWritePiece + 64);
    work.chunker.emplace(
        work.head.params, work.head.digest_bytes,
        [&work](const Chunk& chunk, std::span<const std::byte>) { work.take(chunk); }, true);
}

ChunkListWriter::~ChunkListWriter() {
    Work& work = *work_;
    // Still set means that commit() did not get as far as placing the list. The chunker goes
    // first, as its sink uses the other fields, and the file is closed before removal because
    // Windows may refuse to delete an open one.
    if (!work.unfinished.empty()) {
        std::error_code error;
        work.chunker.reset();
        (void)work.file.close(error);
        fs::remove(work.unfinished, error);
    }
}

void ChunkListWriter::add(std::span<const std::byte> piece) {
    Work& work = *work_;
    if (!work.failed && (!work.chunker || !work.chunker->add(piece))) {
        work.failed = true;
    }
}

// The order matters: finish() sends the last chunks to take(), write_pending() flushes them, and
// then the count is known and the head can be overwritten at offset 0. The digest is not compared
// here; the caller must have done so.
bool ChunkListWriter::commit() {
    Work& work = *work_;
    if (work.failed || !work.chunker || !work.chunker->finish()) {
        return false;
    }
    work.write_pending();
    std::error_code error;
    const std::string head = chunk_index_head(work.head, work.chunk_count);
    // If 10000 bytes were announced and 9000 came, `covered` is 9000 and the list is refused.
    // `unfinished` stays set, so the destructor removes the file.
    if (work.failed || work.covered != work.head.file_size ||
        !work.file.write_all_at(0, std::as_bytes(std::span(head)), error) || !work.file.close(error)) {
        return false;
    }
    const bool placed = put_chunk_list_in_place(work.unfinished, work.game_folder, work.hash);
    // The file has been renamed or removed by now, so the destructor must not touch that path
    // again.
    work.unfinished.clear();
    return placed;
}

}  // namespace velmora::patcher
