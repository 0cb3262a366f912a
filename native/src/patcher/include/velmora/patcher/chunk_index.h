#pragma once

// Content-defined chunks of a file and the chunk index the publisher writes for a large file, shared by the
// publishing tool and the patch run. A chunk ends where a rolling hash of the last bytes meets a condition,
// so an insertion or deletion moves only the boundaries near it: later chunks keep their bytes and their
// digests, and a client that holds an older version of the file fetches only the chunks it lacks. Each chunk
// is named by a truncated SHA-256 of its bytes; the whole file's SHA-256 in the manifest stays the final
// judge, so a collision only costs a whole-file fetch.
//
// Index file (little-endian), published at <patch root>/chunks/<the file's SHA-256 in hex>, so that it never
// changes once published:
//   "VLMCHNK1"                 8 bytes
//   file size                  u64
//   min, avg, max chunk size   3 x u32 (the cut parameters the file was chunked with)
//   digest bytes               u8, then 3 zero bytes
//   chunk count                u64
//   per chunk: its length as an unsigned LEB128 number, then its digest (the first `digest bytes` of its
//   SHA-256)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::patcher {

struct ChunkParams {
    std::uint32_t min_size;
    std::uint32_t avg_size;  // a power of two
    std::uint32_t max_size;
    bool operator==(const ChunkParams&) const = default;
};

// Measured on a 2 GiB file (see the bench): 8 KiB average chunks with 8-byte digests keep the index near
// 0.12% of the file while a scattered small change costs about two chunks.
inline constexpr ChunkParams kChunkParams{2048, 8192, 65536};
inline constexpr std::size_t kChunkDigestBytes = 8;
// Files at least this large get an index; a smaller one costs little more to fetch whole.
inline constexpr std::uint64_t kIndexFrom = std::uint64_t{1} << 20;

// Digests of 4 to 8 bytes; held as the first bytes of the SHA-256 read as a big-endian number.
inline constexpr std::size_t kMinDigestBytes = 4;
inline constexpr std::size_t kMaxDigestBytes = 8;
using ChunkDigest = std::uint64_t;
// Indexes larger than this are refused (the file is then fetched whole): what a patch run may hold.
inline constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{24} << 20;

struct Chunk {
    std::uint64_t offset;
    std::uint32_t length;
    ChunkDigest digest;
};

struct ChunkIndex {
    std::uint64_t file_size = 0;
    ChunkParams params = kChunkParams;
    std::size_t digest_bytes = kChunkDigestBytes;
    std::vector<Chunk> chunks;  // in file order, offsets filled in
};

// The length of the chunk that starts at data[0]; `data` holds at least params.max_size bytes, or the rest
// of the file.
[[nodiscard]] std::size_t next_chunk_length(std::span<const std::byte> data, const ChunkParams& params);

// Digests chunks one after another through one hash context.
class ChunkHasher {
  public:
    explicit ChunkHasher(std::size_t digest_bytes);
    ~ChunkHasher();
    ChunkHasher(const ChunkHasher&) = delete;
    ChunkHasher& operator=(const ChunkHasher&) = delete;

    // The first `digest_bytes` of the SHA-256 of `bytes`; empty when OpenSSL fails.
    [[nodiscard]] std::optional<ChunkDigest> digest(std::span<const std::byte> bytes);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::size_t digest_bytes_;
};

// Cuts a stream into chunks and digests each. Feed the file's bytes in order, in pieces of any size, then
// finish(); `on_chunk` is called for each chunk in file order. Chunks that lie whole in a piece are cut where
// they stand; only a chunk that spans two pieces is copied. With `helper_thread`, a second thread digests
// half of each piece's chunks (none when the system gives no thread: the caller's thread does it all).
class Chunker {
  public:
    using ChunkSink = std::function<void(const Chunk&, std::span<const std::byte> bytes)>;
    Chunker(const ChunkParams& params, std::size_t digest_bytes, ChunkSink on_chunk,
            bool helper_thread = false);
    ~Chunker();
    Chunker(const Chunker&) = delete;
    Chunker& operator=(const Chunker&) = delete;

    // False when the digest could not be made (OpenSSL failed).
    [[nodiscard]] bool add(std::span<const std::byte> piece);
    [[nodiscard]] bool finish();

  private:
    struct Helper;
    // Digests the chunks cut so far and hands them on in order.
    [[nodiscard]] bool deliver();

    ChunkParams params_;
    ChunkSink on_chunk_;
    std::vector<std::byte> carry_;                  // the start of a chunk the next piece completes
    std::vector<std::span<const std::byte>> cuts_;  // cut, not yet digested
    std::vector<std::optional<ChunkDigest>> digests_;
    std::uint64_t offset_ = 0;
    ChunkHasher hasher_;
    std::unique_ptr<Helper> helper_;
};

// Chunks a whole file. Empty with `error` set when it cannot be read.
[[nodiscard]] std::optional<ChunkIndex> index_file(const std::filesystem::path& file, std::error_code& error,
                                                   const ChunkParams& params = kChunkParams,
                                                   std::size_t digest_bytes = kChunkDigestBytes);

[[nodiscard]] std::string write_chunk_index(const ChunkIndex& index);
// The same a piece at a time: the head of an index of `chunk_count` chunks (index.chunks is not read), and
// one chunk's entry.
[[nodiscard]] std::string chunk_index_head(const ChunkIndex& index, std::uint64_t chunk_count);
void append_chunk_entry(std::string& out, const Chunk& chunk, std::size_t digest_bytes);
// Reads an index for a file of `file_size` bytes, refusing anything malformed or inconsistent with it.
[[nodiscard]] std::expected<ChunkIndex, std::string> read_chunk_index(std::string_view bytes,
                                                                      std::uint64_t file_size);
// The same, handing each chunk to `on_chunk` in file order rather than keeping it (index.chunks stays empty):
// a chunk is handed over as it is read, so one the index refuses further on may come after some were.
[[nodiscard]] std::expected<ChunkIndex, std::string> read_chunk_index(
    std::string_view bytes, std::uint64_t file_size, const std::function<void(const Chunk&)>& on_chunk);

// "chunks/" + the file's digest: the index's address below the patch root.
[[nodiscard]] std::string chunk_index_path(std::string_view file_hash);

}  // namespace velmora::patcher
