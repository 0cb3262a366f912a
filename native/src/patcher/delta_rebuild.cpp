#include "delta_rebuild.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "chunk_lists.h"
#include "sha256.h"
#include "velmora/patcher/chunk_index.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/patcher/patch_address.h"
#include "velmora/platform/file.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

// Other files of the target's folder read for chunks: the nearest in size (a renamed or copied old version).
constexpr std::size_t kOtherSources = 2;
// Ranges asked for in one request once the server has answered several in parts.
constexpr std::size_t kRangesPerRequest = 32;
constexpr std::size_t kCopySize = std::size_t{1} << 20;
// Local files from this size on are searched for chunks in two halves at once.
constexpr std::uint64_t kSearchInHalvesFrom = std::uint64_t{32} << 20;
constexpr std::size_t kMaxPartHeadLine = 1024;

constexpr std::uint8_t kMissing = 0xFF;
constexpr std::uint8_t kInPartial = 0xFE;

struct Place {
    std::uint8_t source = kMissing;  // index into the sources, or kMissing / kInPartial
    std::uint64_t offset = 0;        // where the chunk's bytes stand in that source
};

struct Range {
    std::size_t first_chunk;
    std::size_t end_chunk;  // one past the last
    std::uint64_t begin;
    std::uint64_t end;  // one past the last byte
};

// "bytes FIRST-LAST/..." as [FIRST, LAST + 1).
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) {
        return std::nullopt;
    }
    value.remove_prefix(kUnit.size());
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const auto [dash, first_error] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (first_error != std::errc() || dash == value.data() + value.size() || *dash != '-') {
        return std::nullopt;
    }
    const auto [slash, last_error] = std::from_chars(dash + 1, value.data() + value.size(), last);
    if (last_error != std::errc() || slash == value.data() + value.size() || *slash != '/' || last < first) {
        return std::nullopt;
    }
    return std::pair{first, last + 1};
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

class ChunkRebuild::Work {
  public:
    Work(net::HttpClient& client, const std::string& root, MirrorPool& hosts, const std::string& game_dir,
         const ServerFile& element, std::function<bool(const fs::path&)> replaced_in_pass,
         RecordedDigest recorded_digest)
        : client_(client),
          root_(root),
          hosts_(hosts),
          element_(element),
          game_dir_(game_dir),
          replaced_in_pass_(std::move(replaced_in_pass)),
          recorded_digest_(std::move(recorded_digest)),
          target_(local_target(game_dir, element.path)),
          partial_(target_.parent_path() / partial_name(element)) {}
    ~Work() {
        std::error_code error;
        fs::remove(list_aside_, error);
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    DeltaReport prepare(const std::function<void(std::uint64_t)>& on_fetched) {
        on_fetched_ = on_fetched;
        fetched_ = 0;
        if (leads_out_of_folder(game_dir_, element_.path)) {
            return {DeltaResult::no_index, 0};
        }
        auto index = fetch_index();
        if (!index) {
            return {index.error(), fetched_};
        }
        index_ = std::move(*index);
        std::error_code error;
        fs::create_directories(target_.parent_path(), error);
        partial_file_ = platform::File::open_for_update(partial_, error);
        if (!partial_file_.is_open()) {
            return {DeltaResult::no_index,
                    fetched_};  // the whole-file path meets the same failure and counts it
        }
        if (!partial_file_.reserve(element_.size, error)) {
            return {DeltaResult::no_index, fetched_};  // a full disk: the whole-file path says so at once
        }
        places_.assign(index_.chunks.size(), Place{});
        hasher_.emplace(index_.digest_bytes);
        if (!find_in_partial() || !find_in_sources()) {
            return fail();
        }
        compact();
        prepared_ = true;
        return {DeltaResult::rebuilt, fetched_};
    }

    [[nodiscard]] std::uint64_t missing_bytes() const {
        std::uint64_t missing = 0;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            missing += places_[i].source == kMissing ? index_.chunks[i].length : 0;
        }
        return missing;
    }

    [[nodiscard]] std::size_t held_bytes() const {
        return index_.chunks.capacity() * sizeof(Chunk) + places_.capacity() * sizeof(Place);
    }

    DeltaReport finish(const std::function<void(std::uint64_t)>& on_fetched) {
        on_fetched_ = on_fetched;
        fetched_ = 0;
        if (!prepared_) {
            return {DeltaResult::fallback, 0};
        }
        arriving_.clear();  // a chunk cut off part way is asked for again whole
        if (!reopen_sources()) {
            return {DeltaResult::stale, 0};
        }
        const DeltaReport report = fetch_and_assemble();
        sources_.clear();
        return report;
    }

  private:
    // The missing chunks are fetched here while a thread beside copies the chunks found in local files to
    // their places, and another reads the result back in order as far as it is complete and hashes it; once
    // everything is in, the system writes it to the disk, so that the flush before the rename has little
    // left to do. Without threads to be had, the same steps run one after another.
    DeltaReport fetch_and_assemble() {
        const std::vector<LocalRun> runs = local_runs();
        ReadBack read_back(partial_file_, element_.size);
        Completion completion(places_, index_.chunks, element_.size, read_back);
        std::atomic<bool> stop_copying = false;
        bool copied = false;
        std::thread reader = thread_or_none([&read_back] { read_back.work(); });
        std::thread copier =
            thread_or_none([&] { copied = copy_local_runs(runs, completion, stop_copying); });
        DeltaResult fetched = DeltaResult::fallback;
        completion_ = &completion;
        try {
            fetched = fetch_missing();
        } catch (...) {
            completion_ = nullptr;
            stop_copying = true;
            read_back.complete(0);
            join_all(reader, copier);
            throw;
        }
        completion_ = nullptr;
        if (fetched != DeltaResult::rebuilt) {
            stop_copying = true;
        }
        if (copier.joinable()) {
            copier.join();
        } else if (fetched == DeltaResult::rebuilt) {
            copied = copy_local_runs(runs, completion, stop_copying);
        }
        std::error_code error;
        const bool resized = fetched == DeltaResult::rebuilt && copied && completion.whole() &&
                             partial_file_.resize(element_.size, error);
        bool flushed = true;
        std::error_code flush_error;
        std::thread flusher;
        if (resized) {
            // Without a thread the flush before the rename does it all.
            flusher = thread_or_none([&] { flushed = partial_file_.sync(flush_error); });
        }
        read_back.complete(resized ? element_.size : 0);
        if (!reader.joinable()) {
            read_back.work();
        }
        join_all(reader, flusher);
        if (fetched == DeltaResult::fallback || (fetched != DeltaResult::rebuilt && !keep_fetched_only())) {
            return fail();
        }
        if (fetched != DeltaResult::rebuilt) {
            return {fetched, fetched_};
        }
        const auto digest = read_back.digest();
        if (!resized || !flushed || !digest || *digest != element_.hash.value_or(std::string())) {
            return fail();
        }
        (void)put_chunk_list_in_place(std::exchange(list_aside_, {}), game_folder(game_dir_),
                                      element_.hash.value_or(std::string()));
        return {DeltaResult::rebuilt, fetched_};
    }

    // After a rebuild was broken off, the partial ends with the last chunk that did not come from a local
    // file: what was copied beyond it is at hand again next time, and a partial as long as the file would
    // be taken for a whole one cut off before its rename.
    bool keep_fetched_only() {
        std::uint64_t kept = 0;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            if (places_[i].source == kInPartial) {
                kept = index_.chunks[i].offset + index_.chunks[i].length;
            }
        }
        std::error_code error;
        const auto stamp = partial_file_.stamp(error);
        return stamp && (stamp->size <= kept || partial_file_.resize(kept, error));
    }

    // A thread running `work`, or none when the system has none to give.
    template <typename Work>
    static std::thread thread_or_none(Work&& work) {
        try {
            return std::thread(std::forward<Work>(work));
        } catch (const std::system_error&) {
            return {};
        }
    }

    static void join_all(std::thread& first, std::thread& second) {
        for (std::thread* thread : {&first, &second}) {
            if (thread->joinable()) {
                thread->join();
            }
        }
    }

    // The local files the chunks come from, as they were when searched: between prepare() and finish()
    // they are closed (another element of the pass may replace one, which an open file would stop on
    // Windows), and one that changed meanwhile makes the plan stale.
    bool reopen_sources() {
        for (std::size_t i = 0; i < source_paths_.size(); ++i) {
            std::error_code error;
            platform::File file = platform::File::open_for_reading(source_paths_[i], error);
            const auto stamp = file.is_open() ? file.stamp(error) : std::nullopt;
            if (!stamp || *stamp != source_stamps_[i]) {
                sources_.clear();
                return false;
            }
            sources_.push_back(std::move(file));
        }
        return true;
    }

    std::expected<ChunkIndex, DeltaResult> fetch_index() {
        const std::uint64_t cap = kMaxIndexBytes;
        std::string body;
        bool refused = false;
        const auto reply = client_.get(
            root_ + "/" + chunk_index_path(element_.hash.value_or(std::string())),
            [&](const net::ResponseHead& head) {
                const auto length = head.content_length();
                refused = !head.success() || head.status == 206 || (length && *length > cap);
                return !refused;
            },
            [&](std::span<const std::byte> piece) {
                if (piece.size() > cap - body.size()) {
                    refused = true;
                    return false;
                }
                body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                fetched(piece.size());
                return true;
            },
            {}, net::BodyWait::whole_body);
        if (!reply) {
            return std::unexpected(reply.error().code == net::FailureKind::body ? DeltaResult::broken_off
                                                                                : DeltaResult::no_index);
        }
        if (refused) {
            return std::unexpected(DeltaResult::no_index);
        }
        auto index = read_chunk_index(body, element_.size);
        if (!index) {
            return std::unexpected(DeltaResult::fallback);
        }
        // Kept as the rebuilt file's list once it is rebuilt.
        std::error_code error;
        fs::remove(list_aside_, error);
        list_aside_ =
            write_chunk_list_aside(game_folder(game_dir_), element_.hash.value_or(std::string()), body);
        return std::move(*index);
    }

    void fetched(std::uint64_t bytes) {
        fetched_ += bytes;
        if (on_fetched_) {
            on_fetched_(bytes);
        }
    }

    // Chunks an earlier run (of this kind, or a whole-file transfer cut off) left in the partial at their
    // place.
    bool find_in_partial() {
        std::error_code error;
        const auto stamp = partial_file_.stamp(error);
        if (!stamp) {
            return false;
        }
        if (stamp->size > element_.size && !partial_file_.resize(0, error)) {
            return false;
        }
        const std::uint64_t held = std::min(stamp->size, element_.size);
        for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
            const Chunk& chunk = index_.chunks[i];
            if (chunk.offset + chunk.length > held) {
                break;
            }
            if (read_chunk(partial_file_, chunk.offset, chunk.length) && digest_matches(chunk)) {
                places_[i] = Place{kInPartial, chunk.offset};
            }
        }
        return true;
    }

    bool read_chunk(platform::File& file, std::uint64_t offset, std::uint32_t length) {
        buffer_.resize(length);
        std::error_code error;
        std::size_t done = 0;
        while (done < length) {
            const auto count = file.read_at(offset + done, std::span(buffer_).subspan(done), error);
            if (!count || *count == 0) {
                return false;
            }
            done += *count;
        }
        return true;
    }

    bool digest_matches(const Chunk& chunk) {
        if (!hasher_) {
            return false;
        }
        const auto digest = hasher_->digest(buffer_);
        return digest && *digest == chunk.digest;
    }

    // Reads the old file, then other files of its folder, chunk by chunk, and notes where each missing chunk
    // of the new version stands.
    bool find_in_sources() {
        std::vector<std::pair<ChunkDigest, std::size_t>> wanted;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            if (places_[i].source == kMissing) {
                wanted.emplace_back(index_.chunks[i].digest, i);
            }
        }
        std::ranges::sort(wanted);
        for (const fs::path& path : source_paths()) {
            if (wanted.empty()) {
                break;
            }
            std::error_code error;
            platform::File file = platform::File::open_for_reading(path, error);
            if (!file.is_open()) {
                continue;
            }
            const auto stamp = file.stamp(error);
            if (!stamp) {
                continue;
            }
            const auto source = static_cast<std::uint8_t>(sources_.size());
            std::size_t found = 0;
            std::mutex found_mutex;
            const auto note = [&](std::uint64_t at, const Chunk& chunk) {
                auto match = std::ranges::lower_bound(wanted, std::pair{chunk.digest, std::size_t{0}});
                if (match == wanted.end() || match->first != chunk.digest) {
                    return;
                }
                const std::lock_guard lock(found_mutex);
                for (; match != wanted.end() && match->first == chunk.digest; ++match) {
                    Place& place = places_[match->second];
                    if (place.source == kMissing && index_.chunks[match->second].length == chunk.length) {
                        place = Place{source, at + chunk.offset};
                        ++found;
                    }
                }
            };
            if (path != target_ || !note_listed_chunks(*stamp, note)) {
                // A large file is searched in two halves at once, each cut on its own: the cuts of the
                // second half meet the ones a single pass makes within a few chunks of its start, so at most
                // a chunk or two at the seam is not recognised (and fetched).
                const std::uint64_t middle =
                    stamp->size >= kSearchInHalvesFrom ? stamp->size / 2 : stamp->size;
                bool second_searched = true;
                std::vector<std::byte> second_buffer;
                std::thread second;
                if (middle < stamp->size) {
                    second = thread_or_none([&] {
                        second_searched = search_part(file, middle, stamp->size, note, second_buffer);
                    });
                }
                bool searched = search_part(file, 0, middle, note, copy_buffer_);
                if (second.joinable()) {
                    second.join();
                } else {
                    second_searched = search_part(file, middle, stamp->size, note, second_buffer);
                }
                if (!searched || !second_searched) {
                    return false;
                }
            }
            sources_.push_back(std::move(file));
            source_paths_.push_back(path);
            source_stamps_.push_back(*stamp);
            if (found > 0) {
                std::erase_if(wanted,
                              [&](const auto& item) { return places_[item.second].source != kMissing; });
            }
        }
        return true;
    }

    // The old file's chunks from the folder's list of them, when its record still holds for `stamp` and
    // names a digest with a list cut as the new index is: `note` hears of each as a search would, and the
    // file is not read. The list was made from the very bytes the record vouches for; should it be wrong all
    // the same, the whole file's digest finds the result wrong and the file is fetched whole.
    template <typename Note>
    bool note_listed_chunks(const platform::FileStamp& stamp, const Note& note) const {
        if (!recorded_digest_ || !element_.hash) {
            return false;
        }
        const auto digest = recorded_digest_(element_.path, stamp);
        if (!digest || *digest == *element_.hash) {
            return false;
        }
        return read_chunk_list(game_folder(game_dir_), *digest, stamp.size, index_,
                               [&note](const Chunk& chunk) { note(0, chunk); });
    }

    // Cuts and digests bytes [begin, end) of a local file, telling `note` of each chunk with its place.
    // False only when a digest could not be made; a read that fails ends the part, and what was found so
    // far stands (the final digest judges it anyway).
    template <typename Note>
    bool search_part(platform::File& file, std::uint64_t begin, std::uint64_t end, const Note& note,
                     std::vector<std::byte>& buffer) const {
        if (begin >= end) {
            return true;
        }
        Chunker chunker(
            index_.params, index_.digest_bytes,
            [&](const Chunk& chunk, std::span<const std::byte>) { note(begin, chunk); }, true);
        buffer.resize(kCopySize);
        for (std::uint64_t at = begin; at < end;) {
            std::error_code error;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
            const auto count = file.read_at(at, std::span(buffer).first(want), error);
            if (!count || *count == 0) {
                break;
            }
            if (!chunker.add(std::span(buffer).first(*count))) {
                return false;
            }
            at += *count;
        }
        return chunker.finish();
    }

    std::vector<fs::path> source_paths() const {
        std::vector<fs::path> paths;
        std::error_code error;
        if (fs::is_regular_file(target_, error)) {
            paths.push_back(target_);
        }
        std::vector<std::pair<std::uint64_t, fs::path>> others;
        for (fs::directory_iterator it(target_.parent_path(), error), end; !error && it != end;
             it.increment(error)) {
            const auto& path = it->path();
            const std::string name = platform::utf8_from_path(path.filename());
            std::error_code size_error;
            // A file the pass replaces too would be gone, or changed, by the time its chunks are copied.
            if (path.filename() == target_.filename() || name.starts_with(kPartialPrefix) ||
                !it->is_regular_file(size_error) || (replaced_in_pass_ && replaced_in_pass_(path))) {
                continue;
            }
            const auto size = it->file_size(size_error);
            if (size_error || size < kIndexFrom) {
                continue;
            }
            const std::uint64_t distance = size > element_.size ? size - element_.size : element_.size - size;
            others.emplace_back(distance, path);
        }
        std::ranges::sort(others);
        for (std::size_t i = 0; i < others.size() && i < kOtherSources; ++i) {
            paths.push_back(others[i].second);
        }
        return paths;
    }

    // The missing chunks as ranges, adjacent chunks merged.
    [[nodiscard]] std::vector<Range> missing_ranges() const {
        std::vector<Range> ranges;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            if (places_[i].source != kMissing) {
                continue;
            }
            const Chunk& chunk = index_.chunks[i];
            if (!ranges.empty() && ranges.back().end_chunk == i) {
                ranges.back().end_chunk = i + 1;
                ranges.back().end = chunk.offset + chunk.length;
            } else {
                ranges.push_back(Range{i, i + 1, chunk.offset, chunk.offset + chunk.length});
            }
        }
        return ranges;
    }

    DeltaResult fetch_missing() {
        std::vector<Range> ranges = missing_ranges();
        MirrorPool::HostSet failed_on;  // hosts that failed this file's chunks
        MirrorPool::HostSet multipart_refused;
        std::size_t next = 0;
        bool first = true;
        while (next < ranges.size()) {
            const auto host = hosts_.choose(failed_on);
            if (!host) {
                return DeltaResult::broken_off;  // not reached: a failure below ends the loop on the last
                                                 // host
            }
            // The first request asks for one range: a server that ignores Range costs one file's head.
            const std::size_t count =
                first || multipart_refused[*host] ? 1 : std::min(kRangesPerRequest, ranges.size() - next);
            const auto batch = std::span(ranges).subspan(next, count);
            hosts_.started(*host);
            const DeltaResult result = fetch_batch(batch, *host);
            if (result == DeltaResult::no_index && count > 1) {
                hosts_.ended(*host, MirrorPool::Verdict::delivered);
                multipart_refused.set(*host);  // no parts from this server: one range per request from now on
                continue;
            }
            if (result == DeltaResult::rebuilt) {
                hosts_.ended(*host, MirrorPool::Verdict::delivered);
                first = false;
                next += count;
                continue;
            }
            hosts_.ended(*host, MirrorPool::Verdict::failed);
            failed_on.set(*host);
            if (!hosts_.has_mirrors() || !hosts_.choose(failed_on)) {
                return result == DeltaResult::no_index ? DeltaResult::fallback : result;
            }
            // Another host takes what is still missing; chunks that arrived and matched stay.
            arriving_.clear();
            ranges = missing_ranges();
            next = 0;
            first = true;
        }
        return DeltaResult::rebuilt;
    }

    // One request for `batch`. rebuilt: every chunk arrived and matched; no_index: a 200 answer (Range
    // ignored); broken_off; fallback for anything garbled.
    DeltaResult fetch_batch(std::span<const Range> batch, std::size_t host) {
        std::string header = "bytes=";
        for (const Range& range : batch) {
            if (header.size() > 6) {
                header += ',';
            }
            header += std::to_string(range.begin) + "-" + std::to_string(range.end - 1);
        }
        PartReader reader(*this, batch);
        bool ignored = false;
        const auto reply = client_.get(
            hosts_.address(host, file_address(root_, element_.path)),
            [&](const net::ResponseHead& head) {
                if (head.status == 200) {
                    ignored = true;
                    return false;
                }
                return head.status == 206 && reader.start(head);
            },
            [&](std::span<const std::byte> piece) {
                hosts_.delivered(host, piece.size());
                fetched(piece.size());
                return reader.add(piece);
            },
            {{"Range", header}});
        if (ignored) {
            return DeltaResult::no_index;
        }
        if (!reply) {
            return reply.error().code == net::FailureKind::body && !reader.garbled() ? DeltaResult::broken_off
                                                                                     : DeltaResult::fallback;
        }
        return reader.complete() ? DeltaResult::rebuilt : DeltaResult::fallback;
    }

    // Takes the body of a range reply, one part or several, and writes each chunk as it is checked.
    class PartReader {
      public:
        PartReader(Work& rebuild, std::span<const Range> batch) : rebuild_(rebuild), batch_(batch) {}

        bool start(const net::ResponseHead& head) {
            const std::string type = lower(head.header("Content-Type").value_or(""));
            if (batch_.size() == 1 && !type.starts_with("multipart/")) {
                const auto range = content_range(head.header("Content-Range").value_or(""));
                return !(garbled_ = !range || !begin_part(range->first, range->second));
            }
            const auto at = type.find("boundary=");
            if (!type.starts_with("multipart/byteranges") || at == std::string::npos) {
                garbled_ = true;
                return false;
            }
            // The boundary as the server wrote it (its case matters), without quotes.
            const std::string value = head.header("Content-Type").value_or(std::string());
            std::string_view boundary = trimmed(std::string_view(value).substr(at + 9));
            boundary = boundary.substr(0, boundary.find(';'));
            if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
                boundary = boundary.substr(1, boundary.size() - 2);
            }
            if (boundary.empty()) {
                garbled_ = true;
                return false;
            }
            delimiter_ = "--" + std::string(boundary);
            multipart_ = true;
            state_ = State::delimiter;
            return true;
        }

        bool add(std::span<const std::byte> piece) {
            while (!piece.empty() && !garbled_) {
                if (state_ == State::data) {
                    const std::size_t take =
                        static_cast<std::size_t>(std::min<std::uint64_t>(part_left_, piece.size()));
                    if (!rebuild_.receive(piece.first(take), chunk_)) {
                        garbled_ = true;
                        break;
                    }
                    piece = piece.subspan(take);
                    part_left_ -= take;
                    if (part_left_ == 0) {
                        ++part_;
                        state_ = multipart_ ? State::delimiter : State::done;
                    }
                    continue;
                }
                if (state_ == State::done) {
                    garbled_ =
                        !multipart_;  // more than the range asked for; after the last part, an epilogue
                    break;
                }
                const char c = static_cast<char>(piece.front());
                piece = piece.subspan(1);
                if (c != '\n') {
                    line_ += c;
                    garbled_ = line_.size() > kMaxPartHeadLine;
                    continue;
                }
                if (!line_.empty() && line_.back() == '\r') {
                    line_.pop_back();
                }
                take_line();
                line_.clear();
            }
            return !garbled_;
        }

        [[nodiscard]] bool garbled() const { return garbled_; }
        [[nodiscard]] bool complete() const {
            return !garbled_ && part_ == batch_.size() && state_ != State::data && state_ != State::head;
        }

      private:
        enum class State : std::uint8_t { delimiter, head, data, done };

        void take_line() {
            if (state_ == State::delimiter) {
                if (line_.empty()) {
                    return;
                }
                if (line_ == delimiter_ + "--") {
                    state_ = State::done;
                    garbled_ = part_ != batch_.size();
                } else if (line_ == delimiter_ && part_ < batch_.size()) {
                    state_ = State::head;
                    part_range_.reset();
                } else {
                    garbled_ = true;
                }
                return;
            }
            if (state_ == State::head) {
                if (line_.empty()) {
                    garbled_ = !part_range_ || !begin_part(part_range_->first, part_range_->second);
                    return;
                }
                const auto colon = line_.find(':');
                if (colon != std::string::npos && lower(line_.substr(0, colon)) == "content-range") {
                    part_range_ = content_range(trimmed(std::string_view(line_).substr(colon + 1)));
                }
            }
        }

        // The part must be the next range asked for, exactly.
        bool begin_part(std::uint64_t begin, std::uint64_t end) {
            if (part_ >= batch_.size() || batch_[part_].begin != begin || batch_[part_].end != end) {
                return false;
            }
            chunk_ = batch_[part_].first_chunk;
            part_left_ = end - begin;
            state_ = State::data;
            return true;
        }

        Work& rebuild_;
        std::span<const Range> batch_;
        bool multipart_ = false;
        bool garbled_ = false;
        State state_ = State::done;
        std::string delimiter_;
        std::string line_;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> part_range_;
        std::size_t part_ = 0;  // parts taken whole
        std::size_t chunk_ = 0;
        std::uint64_t part_left_ = 0;
    };

    // Bytes of consecutive chunks from `chunk` on; each chunk, once whole and matching, goes to the partial.
    bool receive(std::span<const std::byte> bytes, std::size_t& chunk) {
        while (!bytes.empty()) {
            const Chunk& expected = index_.chunks[chunk];
            const std::size_t take = std::min<std::size_t>(expected.length - arriving_.size(), bytes.size());
            arriving_.insert(arriving_.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (arriving_.size() < expected.length) {
                continue;
            }
            if (!hasher_) {
                return false;
            }
            const auto digest = hasher_->digest(arriving_);
            std::error_code error;
            if (!digest || *digest != expected.digest ||
                !partial_file_.write_all_at(expected.offset, arriving_, error)) {
                return false;
            }
            places_[chunk] = Place{kInPartial, expected.offset};
            if (completion_ != nullptr) {
                completion_->done(chunk, chunk + 1);
            }
            arriving_.clear();
            ++chunk;
        }
        return true;
    }

    // Reads a file back from its start as far as it is said to be complete, and hashes it.
    class ReadBack {
      public:
        ReadBack(platform::File& file, std::uint64_t size) : file_(file), size_(size), buffer_(kCopySize) {}

        // The first `length` bytes are in place.
        void completed(std::uint64_t length) {
            {
                const std::lock_guard lock(mutex_);
                ready_ = length;
            }
            changed_.notify_all();
        }
        // Nothing more will be in place than the first `length` bytes.
        void complete(std::uint64_t length) {
            {
                const std::lock_guard lock(mutex_);
                ready_ = length;
                final_ = true;
            }
            changed_.notify_all();
        }

        void work() {
            for (;;) {
                std::uint64_t ready = 0;
                bool final = false;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return final_ || ready_ > hashed_; });
                    ready = ready_;
                    final = final_;
                }
                while (hashed_ < ready) {
                    std::error_code error;
                    const auto want =
                        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), ready - hashed_));
                    const auto count = file_.read_at(hashed_, std::span(buffer_).first(want), error);
                    if (!count || *count == 0 || !hash_.update(std::span(buffer_).first(*count))) {
                        failed_ = true;
                        return;
                    }
                    hashed_ += *count;
                }
                if (final) {
                    return;
                }
            }
        }

        // The whole file's digest: empty unless every byte was read back.
        [[nodiscard]] std::optional<std::string> digest() {
            if (failed_ || hashed_ != size_) {
                return std::nullopt;
            }
            return hash_.hex_digest();
        }

      private:
        platform::File& file_;
        std::uint64_t size_;
        std::vector<std::byte> buffer_;
        Sha256 hash_;
        std::uint64_t hashed_ = 0;  // the reading thread's
        bool failed_ = false;       // the reading thread's
        std::mutex mutex_;          // guards the two below
        std::condition_variable changed_;
        std::uint64_t ready_ = 0;
        bool final_ = false;
    };

    // Which entries of the plan are in the partial, and so how far from its start the result is complete.
    // The copying thread and the fetching one report here; the reading thread is told.
    class Completion {
      public:
        Completion(const std::vector<Place>& places, const std::vector<Chunk>& chunks, std::uint64_t size,
                   ReadBack& read_back)
            : chunks_(chunks), size_(size), read_back_(read_back), done_(places.size()) {
            for (std::size_t i = 0; i < places.size(); ++i) {
                done_[i] = places[i].source == kInPartial;
            }
            const std::lock_guard lock(mutex_);
            advance();
        }

        // Entries [first, end) are in place.
        void done(std::size_t first, std::size_t end) {
            const std::lock_guard lock(mutex_);
            std::fill(done_.begin() + static_cast<std::ptrdiff_t>(first),
                      done_.begin() + static_cast<std::ptrdiff_t>(end), true);
            advance();
        }
        // The bytes of entry `entry` are in place up to `end` (a long run, part way).
        void reached(std::size_t entry, std::uint64_t end) {
            const std::lock_guard lock(mutex_);
            if (entry == next_) {
                read_back_.completed(end);
            }
        }
        [[nodiscard]] bool whole() {
            const std::lock_guard lock(mutex_);
            return next_ == done_.size();
        }

      private:
        void advance() {
            while (next_ < done_.size() && done_[next_]) {
                ++next_;
            }
            read_back_.completed(next_ == done_.size() ? size_ : chunks_[next_].offset);
        }

        const std::vector<Chunk>& chunks_;
        std::uint64_t size_;
        ReadBack& read_back_;
        std::mutex mutex_;  // guards the two below
        std::vector<bool> done_;
        std::size_t next_ = 0;  // the first entry not in place
    };

    // A run of chunks that lie one after another in the same local file: one copy.
    struct LocalRun {
        std::size_t first;  // its entries of the plan, [first, end)
        std::size_t end;
        std::uint8_t source;
        std::uint64_t from;
        std::uint64_t to;
        std::uint64_t length;
    };

    [[nodiscard]] std::vector<LocalRun> local_runs() const {
        std::vector<LocalRun> runs;
        std::size_t i = 0;
        while (i < places_.size()) {
            const Place start = places_[i];
            std::uint64_t length = index_.chunks[i].length;
            std::size_t j = i + 1;
            if (start.source == kMissing || start.source == kInPartial) {
                i = j;
                continue;
            }
            while (j < places_.size() && places_[j].source == start.source &&
                   places_[j].offset == start.offset + length) {
                length += index_.chunks[j].length;
                ++j;
            }
            runs.push_back({i, j, start.source, start.offset, index_.chunks[i].offset, length});
            i = j;
        }
        return runs;
    }

    // Copies the local runs to their places in order, in pieces, so that the reading thread can follow
    // closely and a stop is heard soon.
    bool copy_local_runs(const std::vector<LocalRun>& runs, Completion& completion,
                         const std::atomic<bool>& stop) {
        constexpr std::uint64_t kPiece = std::uint64_t{64} << 20;
        copy_buffer_.resize(kCopySize);
        bool copy_in_system = true;
        for (const LocalRun& run : runs) {
            for (std::uint64_t done = 0; done < run.length;) {
                if (stop) {
                    return false;
                }
                const std::uint64_t piece = std::min(kPiece, run.length - done);
                if (!copy_run(sources_[run.source], run.from + done, run.to + done, piece, copy_in_system)) {
                    return false;
                }
                // On its way to the disk while the rest is copied: the flush before the rename finds
                // little left.
                partial_file_.start_writeback(run.to + done, piece);
                done += piece;
                completion.reached(run.first, run.to + done);
            }
            completion.done(run.first, run.end);
        }
        return true;
    }

    // Copies `length` bytes of a local file to `to` in the partial: inside the system where it can, else
    // through the copy buffer (and so for the rest of the file once the system has said it cannot).
    bool copy_run(platform::File& source, std::uint64_t from, std::uint64_t to, std::uint64_t length,
                  bool& in_system) {
        std::error_code error;
        if (in_system) {
            if (partial_file_.copy_range_from(source, from, to, length, error)) {
                return true;
            }
            if (error != std::errc::function_not_supported) {
                return false;
            }
            in_system = false;
        }
        while (length > 0) {
            const auto piece =
                std::span(copy_buffer_)
                    .first(static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_.size(), length)));
            const auto count = source.read_at(from, piece, error);
            if (!count || *count == 0 || !partial_file_.write_all_at(to, piece.first(*count), error)) {
                return false;
            }
            from += *count;
            to += *count;
            length -= *count;
        }
        return true;
    }

    // Once every chunk is found or known missing, a run of chunks that lie one after another in the same
    // file needs no more than one entry: a prepared rebuild then holds little more than its missing chunks.
    void compact() {
        constexpr std::uint64_t kLongestRun = std::uint64_t{1} << 30;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            if (kept > 0) {
                Place& last = places_[kept - 1];
                Chunk& run = index_.chunks[kept - 1];
                const Place& place = places_[i];
                if (place.source != kMissing && last.source == place.source &&
                    last.offset + run.length == place.offset &&
                    run.length + std::uint64_t{index_.chunks[i].length} <= kLongestRun) {
                    run.length += index_.chunks[i].length;
                    run.digest = 0;  // a run found at hand is never checked against a digest again
                    continue;
                }
            }
            places_[kept] = places_[i];
            index_.chunks[kept] = index_.chunks[i];
            ++kept;
        }
        places_.resize(kept);
        places_.shrink_to_fit();
        index_.chunks.resize(kept);
        index_.chunks.shrink_to_fit();
        std::vector<std::byte>().swap(buffer_);
        std::vector<std::byte>().swap(copy_buffer_);
        sources_.clear();
    }

    DeltaReport fail() {
        prepared_ = false;
        std::error_code error;
        (void)partial_file_.close(error);
        fs::remove(partial_, error);
        return {DeltaResult::fallback, fetched_};
    }

    net::HttpClient& client_;
    const std::string& root_;
    MirrorPool& hosts_;
    const ServerFile& element_;
    std::string game_dir_;
    fs::path list_aside_;  // the index, written beside the file's chunk list until the file is rebuilt
    std::function<bool(const fs::path&)> replaced_in_pass_;
    RecordedDigest recorded_digest_;
    std::function<void(std::uint64_t)> on_fetched_;
    bool prepared_ = false;
    fs::path target_;
    fs::path partial_;
    platform::File partial_file_;
    ChunkIndex index_;
    std::optional<ChunkHasher> hasher_;
    std::vector<Place> places_;
    std::vector<platform::File> sources_;  // open while searched and while finish() runs
    std::vector<fs::path> source_paths_;
    std::vector<platform::FileStamp> source_stamps_;
    std::vector<std::byte> buffer_;
    std::vector<std::byte> copy_buffer_;
    std::vector<std::byte> arriving_;
    std::uint64_t fetched_ = 0;
    Completion* completion_ = nullptr;  // while the missing chunks are fetched beside the copying
};

bool may_rebuild_from_chunks(const ServerFile& element) {
    return element.hash.has_value() && element.size >= kIndexFrom;
}

ChunkRebuild::ChunkRebuild(net::HttpClient& client, const std::string& root, MirrorPool& hosts,
                           const std::string& game_dir, const ServerFile& element,
                           std::function<bool(const std::filesystem::path&)> replaced_in_pass,
                           RecordedDigest recorded_digest)
    : work_(std::make_unique<Work>(client, root, hosts, game_dir, element, std::move(replaced_in_pass),
                                   std::move(recorded_digest))) {}

ChunkRebuild::~ChunkRebuild() = default;

DeltaReport ChunkRebuild::prepare(const std::function<void(std::uint64_t)>& on_fetched) {
    return work_->prepare(on_fetched);
}

std::uint64_t ChunkRebuild::missing_bytes() const {
    return work_->missing_bytes();
}

std::size_t ChunkRebuild::held_bytes() const {
    return work_->held_bytes();
}

DeltaReport ChunkRebuild::finish(const std::function<void(std::uint64_t)>& on_fetched) {
    return work_->finish(on_fetched);
}

}  // namespace velmora::patcher
