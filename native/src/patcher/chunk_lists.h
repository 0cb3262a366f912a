#pragma once

// The chunks of the large files a game folder holds, kept in it, one list per file digest, in the chunk index
// format (chunk_index.h): a file fetched whole is cut into chunks as it arrives, and a file rebuilt from
// chunks keeps the index it was rebuilt from. When the next version of such a file is rebuilt, the old file's
// chunks are then known without reading and cutting it again, provided its check record (check_records.h)
// still holds with that digest; the whole file's digest judges the result, as always. Private to the
// patcher.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/patcher/chunk_index.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

// The folder of the lists, at the top of the game folder; a manifest entry below it is passed over.
inline constexpr std::string_view kChunkListsFolder = ".velmora-chunks";

// Whether an entry path lies in the lists' folder (in any letter case).
[[nodiscard]] bool names_chunk_lists(std::string_view entry_path);

// Hands `on_chunk` each chunk, in file order, of the list of the file whose SHA-256 is `hash`, `size` bytes
// long, cut as `like` says (its parameters and digest length); nothing (false) when there is no such list,
// or it is damaged or of another file. The chunks are not held: a list of a large file would take about 24
// bytes per chunk.
[[nodiscard]] bool read_chunk_list(const std::filesystem::path& game_folder, std::string_view hash,
                                   std::uint64_t size, const ChunkIndex& like,
                                   const std::function<void(const Chunk&)>& on_chunk);

// Writes `index_bytes` (a chunk index, as published) beside the place of the list of the file whose SHA-256
// is `hash`, for put_chunk_list_in_place() once that file is known to be at hand. The file written; empty
// when it cannot be written (best effort: the list is then not kept).
[[nodiscard]] std::filesystem::path write_chunk_list_aside(const std::filesystem::path& game_folder,
                                                           std::string_view hash,
                                                           std::string_view index_bytes);
// Puts a list written aside (by the above, or by a ChunkListWriter) in its place.
bool put_chunk_list_in_place(const std::filesystem::path& aside, const std::filesystem::path& game_folder,
                             std::string_view hash);

// Removes every list whose digest `keep` refuses, and whatever a write cut off left.
void prune_chunk_lists(const std::filesystem::path& game_folder,
                       const std::function<bool(std::string_view hash)>& keep);

// Cuts a file into chunks as its bytes come, in order, and writes its list as it goes (held whole, a list
// takes about 24 bytes per 8 KiB of file) into a file of its own beside the list's place; commit() puts it
// there once the file is known to be whole and to match `hash`. Dropped, with what it wrote, when it is
// destroyed uncommitted. Nothing is kept when the list cannot be made or written; the file does not suffer.
class ChunkListWriter {
  public:
    ChunkListWriter(const std::filesystem::path& game_folder, std::string_view hash, std::uint64_t size);
    ~ChunkListWriter();
    ChunkListWriter(const ChunkListWriter&) = delete;
    ChunkListWriter& operator=(const ChunkListWriter&) = delete;

    void add(std::span<const std::byte> piece);
    // After the file's last byte: true when the list is in place.
    bool commit();

  private:
    struct Work;
    std::unique_ptr<Work> work_;
};

}  // namespace velmora::patcher
