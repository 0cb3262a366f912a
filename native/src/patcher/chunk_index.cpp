/*
 * Cuts file data into chunks at places the content itself decides, digests each chunk, and writes
 * and reads the list of them as a compact binary index. Bytes go into Chunker::add() in file
 * order, in pieces of any size, since an undecided tail is carried over to the next call; finish()
 * must follow the last piece to cut what is still carried. deliver() digests each batch of cuts,
 * with a helper thread when there is one, and hands them to the sink in file order. Writer and
 * reader share one layout: a fixed head, then one entry per chunk.
 */
#include "velmora/patcher/chunk_index.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "velmora/patcher/file_digest.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

namespace {

constexpr std::string_view kMagic = "VLMCHNK1";
// Magic (8), file size (8), three cut parameters (12), digest length with three zero bytes (4) and
// chunk count (8): 40 bytes, with the first entry right after. chunk_index_head() writes these
// fields and read_chunk_index() reads them at fixed offsets, so all three places must change
// together.
constexpr std::size_t kHeaderBytes = 8 + 8 + 12 + 4 + 8;
// Cut parameters a reader accepts: chunks that small would make the index as large as the file.
constexpr std::uint32_t kSmallestMin = 256;
constexpr std::uint32_t kLargestMax = std::uint32_t{1} << 22;

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): publisher and client must cut alike forever.
constexpr std::array<std::uint64_t, 256> make_gear() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x56454c4d4f524131ULL;
    for (auto& word : table) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// The condition on the rolling hash uses its high bits, which depend on the last 64 bytes; a stricter mask
// before the average size and a looser one after it draw chunk lengths close to the average.
constexpr std::uint64_t high_mask(int bits) {
    // Sets the top `bits` bits: high_mask(15) leaves the low 49 clear, so about one hash in 32768
    // passes. Zero or less is answered apart because shifting a 64-bit value by 64 is undefined.
    return bits <= 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::uint64_t get_le(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended
        // over the higher bytes. The caller sees to it that at + count lies within `bytes`.
        value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

}  // namespace

// The chunk ends with the first byte past min_size at which the rolling hash meets the mask, or at
// max_size if none does. Unless `data` reaches the end of the file it must hold at least max_size
// bytes; with fewer, the cut could fall at the end of the buffer instead of where the content puts
// it. Empty data gives 0, so callers loop while bytes are left.
std::size_t next_chunk_length(std::span<const std::byte> data, const ChunkParams& params) {
    const std::size_t available = data.size();
    if (available <= params.min_size) {
        return available;
    }
    const std::size_t limit = std::min<std::size_t>(available, params.max_size);
    const std::size_t normal = std::min<std::size_t>(limit, params.avg_size);
    // avg_size is taken to be a power of two, so this is its logarithm. For 8192 it is 13: up to
    // the average a cut needs 15 zero bits (one position in 32768), after it 11 (one in 2048).
    const int bits = std::countr_zero(params.avg_size);
    const std::uint64_t strict = high_mask(bits + 2);
    const std::uint64_t loose = high_mask(bits - 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::uint64_t hash = 0;
    // The bytes before min_size are not hashed at all: no cut may fall there, and skipping them
    // saves the work.
    std::size_t at = params.min_size;
    for (; at < normal; ++at) {
        hash = (hash << 1) + kGear[bytes[at]];
        if ((hash & strict) == 0) {
            return at + 1;
        }
    }
    for (; at < limit; ++at) {
        hash = (hash << 1) + kGear[bytes[at]];
        if ((hash & loose) == 0) {
            return at + 1;
        }
    }
    return limit;
}

// Owns the OpenSSL objects. Either may be null when it could not be made; that shows up as a
// failed digest() later, not here.
struct ChunkHasher::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
        void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> evp{EVP_MD_CTX_new()};
    // Fetched once: a lookup per chunk would cost as much as hashing a small one.
    std::unique_ptr<EVP_MD, Deleter> sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
};

ChunkHasher::ChunkHasher(std::size_t digest_bytes)
    : context_(std::make_unique<Context>()),
      digest_bytes_(std::clamp(digest_bytes, kMinDigestBytes, kMaxDigestBytes)) {}

ChunkHasher::~ChunkHasher() = default;

// One context is reused for chunk after chunk, so a hasher serves one thread at a time; Helper has
// its own for that reason. Gives nullopt when an OpenSSL object is missing or a step fails.
std::optional<ChunkDigest> ChunkHasher::digest(std::span<const std::byte> bytes) {
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context_->evp || !context_->sha256 ||
        EVP_DigestInit_ex(context_->evp.get(), context_->sha256.get(), nullptr) != 1 ||
        EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context_->evp.get(), full, &length) != 1) {
        return std::nullopt;
    }
    // Keeps the first digest_bytes_ bytes of the SHA-256, the first of them most significant;
    // append_chunk_entry() writes them out in the same order.
    ChunkDigest value = 0;
    for (std::size_t i = 0; i < digest_bytes_; ++i) {
        value = (value << 8) | full[i];
    }
    return value;
}

// A second thread that digests chunks beside the caller's: both take the next undigested chunk of the
// current piece until none is left.
struct Chunker::Helper {
    explicit Helper(std::size_t digest_bytes) : hasher(digest_bytes) {}

    void digest_some(ChunkHasher& with) {
        // The atomic `next++` gives each index to one thread, so the two write different elements
        // of `digests` without a lock.
        for (std::size_t i = next++; i < cuts.size(); i = next++) {
            digests[i] = with.digest(cuts[i]);
        }
    }

    void work() {
        std::unique_lock lock(mutex);
        std::uint64_t seen = 0;
        for (;;) {
            // Comparing job numbers covers both a job handed over before this wait began and a
            // spurious wake-up.
            changed.wait(lock, [&] { return closing || job != seen; });
            if (closing) {
                return;
            }
            seen = job;
            lock.unlock();
            digest_some(hasher);
            lock.lock();
            // Set once digest_some() has returned: from here the helper no longer touches this
            // job's `cuts` and `digests`, which is what deliver() waits for.
            finished = seen;
            changed.notify_all();
        }
    }

    ChunkHasher hasher;
    std::mutex mutex;  // guards the job's fields below, but `next`
    std::condition_variable changed;
    std::span<const std::span<const std::byte>> cuts;
    std::span<std::optional<ChunkDigest>> digests;
    std::atomic<std::size_t> next = 0;
    std::uint64_t job = 0;       // jobs handed over
    std::uint64_t finished = 0;  // the last job the helper is done with
    bool closing = false;
    std::thread thread;
};

Chunker::Chunker(const ChunkParams& params, std::size_t digest_bytes, ChunkSink on_chunk, bool helper_thread)
    : params_(params), on_chunk_(std::move(on_chunk)), hasher_(digest_bytes) {
    carry_.reserve(params_.max_size);
    if (helper_thread) {
        auto helper = std::make_unique<Helper>(digest_bytes);
        try {
            // The raw pointer stays valid when the unique_ptr moves into helper_, as the Helper
            // itself does not move. helper_ is set after the thread has started, so a non-null
            // helper_ means there is a thread to join.
            helper->thread = std::thread([raw = helper.get()] { raw->work(); });
            helper_ = std::move(helper);
        } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
            // No thread to be had: this one digests every chunk.
        }
    }
}

Chunker::~Chunker() {
    if (helper_) {
        {
            // Set under the mutex, so that the helper cannot miss it between testing its condition
            // and going to sleep.
            const std::lock_guard lock(helper_->mutex);
            helper_->closing = true;
        }
        helper_->changed.notify_all();
        helper_->thread.join();
    }
}

// Cuts what can be decided with the bytes at hand and carries the rest, less than max_size bytes
// after a true result. A cut is made here only with max_size bytes in view, so the chunks come out
// alike however the file is split into pieces. The spans in cuts_ point into the carry or into
// `piece`, so deliver() must run before either goes away. False means a digest failed; the chunks
// before it have already gone to the sink.
bool Chunker::add(std::span<const std::byte> piece) {
    const std::size_t max = params_.max_size;
    // Bytes of the carry that came from this piece: its first `taken` bytes, at the carry's end.
    std::size_t taken = 0;
    while (!carry_.empty()) {
        // Complete the carried chunk from the piece's start: the carry stays under one maximal chunk.
        const std::size_t take = std::min(max - carry_.size(), piece.size() - taken);
        carry_.insert(carry_.end(), piece.begin() + static_cast<std::ptrdiff_t>(taken),
                      piece.begin() + static_cast<std::ptrdiff_t>(taken + take));
        taken += take;
        // Still short of max_size means that the piece is used up: its bytes wait in the carry.
        if (carry_.size() < max) {
            return true;
        }
        const std::size_t length = next_chunk_length(carry_, params_);
        cuts_.push_back(std::span<const std::byte>(carry_).first(length));
        if (!deliver()) {
            return false;
        }
        // With max_size 65536, 10000 bytes carried and 55536 taken, a cut of 12000 leaves 53536,
        // all from this piece, which goes on at its byte 2000. A cut of 9000 leaves 56536, of
        // which 1000 are older bytes held in the carry alone, so the loop fills the carry up
        // again.
        const std::size_t rest = carry_.size() - length;
        if (rest <= taken) {
            // What is left came from this piece: go on cutting where it stands.
            piece = piece.subspan(taken - rest);
            carry_.clear();
        } else {
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    while (piece.size() >= max) {
        const std::size_t length = next_chunk_length(piece, params_);
        cuts_.push_back(piece.first(length));
        piece = piece.subspan(length);
    }
    if (!deliver()) {
        return false;
    }
    carry_.assign(piece.begin(), piece.end());
    return true;
}

// No bytes follow, so the cuts may now run up to the end of the data, and the last chunk may be
// shorter than min_size. An empty file yields no chunk and true. offset_ is not set back: a
// Chunker serves one file.
bool Chunker::finish() {
    std::span<const std::byte> rest(carry_);
    while (!rest.empty()) {
        const std::size_t length = next_chunk_length(rest, params_);
        cuts_.push_back(rest.first(length));
        rest = rest.subspan(length);
    }
    const bool delivered = deliver();
    carry_.clear();
    return delivered;
}

// Digests may be finished in any order, but the sink is called in file order and on the calling
// thread, so it needs no lock of its own. cuts_ is emptied on both ways out, as its spans do not
// outlive the carry or the piece they point into.
bool Chunker::deliver() {
    digests_.assign(cuts_.size(), std::nullopt);
    // Too few chunks are not worth waking the helper for.
    constexpr std::size_t kShared = 4;
    if (helper_ && cuts_.size() >= kShared) {
        Helper& helper = *helper_;
        std::uint64_t job = 0;
        {
            // The helper is idle here, since the previous job was waited for, so its fields can be
            // replaced. The raised job number is what lets it leave its wait.
            const std::lock_guard lock(helper.mutex);
            helper.cuts = cuts_;
            helper.digests = digests_;
            helper.next = 0;
            job = ++helper.job;
        }
        helper.changed.notify_all();
        helper.digest_some(hasher_);
        // The helper may still be at the last chunk it took, or may not have woken yet. Both are
        // waited for, or it would use spans that are cleared below.
        std::unique_lock lock(helper.mutex);
        helper.changed.wait(lock, [&] { return helper.finished == job; });
    } else {
        for (std::size_t i = 0; i < cuts_.size(); ++i) {
            digests_[i] = hasher_.digest(cuts_[i]);
        }
    }
    for (std::size_t i = 0; i < cuts_.size(); ++i) {
        const std::optional<ChunkDigest> digest = digests_[i];
        if (!digest) {
            cuts_.clear();
            return false;
        }
        on_chunk_(Chunk{offset_, static_cast<std::uint32_t>(cuts_[i].size()), *digest}, cuts_[i]);
        offset_ += cuts_[i].size();
    }
    cuts_.clear();
    return true;
}

std::optional<ChunkIndex> index_file(const std::filesystem::path& file, std::error_code& error,
                                     const ChunkParams& params, std::size_t digest_bytes) {
    platform::File input = platform::File::open_for_reading(file, error);
    if (!input.is_open()) {
        return std::nullopt;
    }
    ChunkIndex index;
    index.params = params;
    index.digest_bytes = digest_bytes;
    Chunker chunker(params, digest_bytes, [&index](const Chunk& chunk, std::span<const std::byte>) {
        index.chunks.push_back(chunk);
    });
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    for (;;) {
        const auto count = input.read(buffer, error);
        if (!count) {
            return std::nullopt;
        }
        if (*count == 0) {
            break;
        }
        // The size is the sum of the bytes read, not one asked of the file system, so it agrees
        // with the chunks.
        index.file_size += *count;
        if (!chunker.add(std::span(buffer).first(*count))) {
            // A failed digest brings no system error of its own, so this one stands for it.
            error = std::make_error_code(std::errc::not_enough_memory);
            return std::nullopt;
        }
    }
    if (!chunker.finish()) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return std::nullopt;
    }
    return index;
}

// The count is passed in because ChunkListWriter writes a head before it knows the count, and
// overwrites it later; the head's fixed length makes that possible.
std::string chunk_index_head(const ChunkIndex& index, std::uint64_t chunk_count) {
    std::string out(kMagic);
    put_u64(out, index.file_size);
    put_u32(out, index.params.min_size);
    put_u32(out, index.params.avg_size);
    put_u32(out, index.params.max_size);
    out += static_cast<char>(index.digest_bytes);
    out.append(3, '\0');
    put_u64(out, chunk_count);
    return out;
}

// The length goes out in groups of seven bits, lowest first, with the top bit set on each byte but
// the last: 10000 becomes 0x90 0x4E (16 + 78 * 128). The digest follows without a length, as the
// head states it.
void append_chunk_entry(std::string& out, const Chunk& chunk, std::size_t digest_bytes) {
    std::uint32_t length = chunk.length;
    do {
        const auto low = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        out += static_cast<char>(length != 0 ? low | 0x80 : low);
    } while (length != 0);
    for (std::size_t i = digest_bytes; i > 0; --i) {
        out += static_cast<char>((chunk.digest >> (8 * (i - 1))) & 0xFF);
    }
}

std::string write_chunk_index(const ChunkIndex& index) {
    std::string out = chunk_index_head(index, index.chunks.size());
    // Three length bytes reach up to 2097151; a longer chunk takes a fourth, and the string then
    // grows as needed.
    out.reserve(kHeaderBytes + index.chunks.size() * (3 + index.digest_bytes));
    for (const Chunk& chunk : index.chunks) {
        append_chunk_entry(out, chunk, index.digest_bytes);
    }
    return out;
}

// Collects the chunks through the streaming overload below; after an error those already collected
// are dropped.
std::expected<ChunkIndex, std::string> read_chunk_index(std::string_view bytes, std::uint64_t file_size) {
    std::vector<Chunk> chunks;
    auto index =
        read_chunk_index(bytes, file_size, [&chunks](const Chunk& chunk) { chunks.push_back(chunk); });
    if (index) {
        index->chunks = std::move(chunks);
    }
    return index;
}

// Hands over each chunk as it is decoded, so `on_chunk` may have seen some before a later entry
// turns out bad: a caller must not rely on them until the result is a value. The returned index
// has no chunks of its own.
std::expected<ChunkIndex, std::string> read_chunk_index(std::string_view bytes, std::uint64_t file_size,
                                                        const std::function<void(const Chunk&)>& on_chunk) {
    if (bytes.size() < kHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic) {
        return std::unexpected("not a chunk index");
    }
    ChunkIndex index;
    index.file_size = get_le(bytes, 8, 8);
    index.params.min_size = static_cast<std::uint32_t>(get_le(bytes, 16, 4));
    index.params.avg_size = static_cast<std::uint32_t>(get_le(bytes, 20, 4));
    index.params.max_size = static_cast<std::uint32_t>(get_le(bytes, 24, 4));
    index.digest_bytes = static_cast<unsigned char>(bytes[28]);
    const std::uint64_t count = get_le(bytes, 32, 8);
    const ChunkParams& params = index.params;
    if (index.file_size != file_size) {
        return std::unexpected("the index is of another file");
    }
    if (params.min_size < kSmallestMin || !std::has_single_bit(params.avg_size) ||
        params.avg_size < params.min_size || params.max_size < params.avg_size ||
        params.max_size > kLargestMax || index.digest_bytes < kMinDigestBytes ||
        index.digest_bytes > kMaxDigestBytes || bytes.substr(29, 3) != std::string_view("\0\0\0", 3)) {
        return std::unexpected("unsupported chunk parameters");
    }
    // Each chunk but the last holds at least min_size bytes.
    if (count > file_size / params.min_size + 1 || (file_size > 0 && count == 0)) {
        return std::unexpected("chunk count does not fit the file");
    }
    std::size_t at = kHeaderBytes;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            // Five bytes of seven bits are the most a length may take, so the 64-bit value cannot
            // overflow.
            if (at >= bytes.size() || shift > 28) {
                return std::unexpected("truncated chunk index");
            }
            const auto byte = static_cast<unsigned char>(bytes[at++]);
            length |= std::uint64_t{byte & 0x7FU} << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        // offset never exceeds file_size, because each length is held against what remains, so the
        // subtraction cannot wrap. Refusing zero makes every entry advance.
        if (length == 0 || length > params.max_size || length > file_size - offset ||
            bytes.size() - at < index.digest_bytes) {
            return std::unexpected("chunk does not fit the file");
        }
        ChunkDigest digest = 0;
        for (std::size_t d = 0; d < index.digest_bytes; ++d) {
            digest = (digest << 8) | static_cast<unsigned char>(bytes[at++]);
        }
        on_chunk(Chunk{offset, static_cast<std::uint32_t>(length), digest});
        offset += length;
    }
    // The chunks must add up to the whole file, and no bytes may follow the last entry.
    if (offset != file_size || at != bytes.size()) {
        return std::unexpected("chunks do not cover the file");
    }
    return index;
}

std::string chunk_index_path(std::string_view file_hash) {
    return "chunks/" + std::string(file_hash);
}

}  // namespace velmora::patcher
