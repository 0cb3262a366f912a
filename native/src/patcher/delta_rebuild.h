#pragma once

// Rebuilding a changed file from the chunks a player already has. The file's chunk index (chunk_index.h) says
// which chunks the new version is made of; those found in the local old file (or in other local files of its
// folder, such as a renamed copy) are copied, the rest are fetched with Range requests (adjacent chunks as
// one range, several ranges per request once the server has shown it answers them in parts), each fetched
// chunk is checked against its digest as it arrives, and the result is judged by the whole file's SHA-256.
// Everything is written to the element's partial file at its place in the file, so a run that is cut off
// keeps what it fetched and the next run finds it there again. Private to the patcher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/net/http_client.h"
#include "velmora/patcher/manifest.h"
#include "velmora/patcher/mirror_pool.h"
#include "velmora/platform/file.h"

namespace velmora::patcher {

enum class DeltaResult {
    rebuilt,     // the partial holds the listed file, checked and flushed to the disk; it is ready to be put
                 // in place
    no_index,    // nothing was published for this file: fetch it as before
    broken_off,  // the server stopped answering: what arrived stays in the partial for the next run
    fallback,    // a fault (a bad index, a server that ignores or garbles ranges, a digest that does not
                 // match): the partial is gone; fetch the file whole
    stale,       // a local file the chunks were to come from changed since they were found: prepare again
};

struct DeltaReport {
    DeltaResult result = DeltaResult::no_index;
    std::uint64_t fetched = 0;  // bytes received: the index and the ranges, bodies only
};

// Whether an element may be rebuilt from chunks: it has a hash and is large enough to have an index.
[[nodiscard]] bool may_rebuild_from_chunks(const ServerFile& element);

// A changed file rebuilt from chunks, in two steps: prepare() fetches its chunk index from the main host
// (`root` is the patch root there) and finds the chunks already at hand, so that what is left to fetch is
// known before the first chunk is asked for; finish() fetches the rest from the host `hosts` prefers (chunks
// a host fails to give, through an error, a stall or bytes that do not match, are asked of another) and puts
// the file together. After a finish() that was broken off, what arrived is kept and a later finish()
// continues from there. Blocking; uses `client` for every request; `on_fetched(n)` is told of every n bytes
// as they arrive. `root`, `hosts`, `element` and `client` must outlive it. Other files of the folder whose
// path `replaced_in_pass` names are not searched for chunks: the pass replaces them.
//
// The old file's chunks are known without reading it when the folder keeps a list of them (chunk_lists.h)
// under the digest `recorded_digest` gives for it: the digest its check record names while the record still
// holds for the file's stamp (empty otherwise). A rebuilt file's index is kept as its list.
using RecordedDigest = std::function<std::optional<std::string>(const std::string& entry_path,
                                                                const platform::FileStamp& stamp)>;

class ChunkRebuild {
  public:
    ChunkRebuild(net::HttpClient& client, const std::string& root, MirrorPool& hosts,
                 const std::string& game_dir, const ServerFile& element,
                 std::function<bool(const std::filesystem::path&)> replaced_in_pass = {},
                 RecordedDigest recorded_digest = {});
    ~ChunkRebuild();
    ChunkRebuild(const ChunkRebuild&) = delete;
    ChunkRebuild& operator=(const ChunkRebuild&) = delete;

    // `rebuilt` here means prepared: finish() may follow. Any other result ends the rebuild.
    [[nodiscard]] DeltaReport prepare(const std::function<void(std::uint64_t)>& on_fetched);
    // Bytes of the chunks still to fetch, once prepared.
    [[nodiscard]] std::uint64_t missing_bytes() const;
    // Memory the prepared rebuild holds for its chunks.
    [[nodiscard]] std::size_t held_bytes() const;
    [[nodiscard]] DeltaReport finish(const std::function<void(std::uint64_t)>& on_fetched);

  private:
    class Work;
    std::unique_ptr<Work> work_;
};

}  // namespace velmora::patcher
