#pragma once

// What the chunk tests share: random content and the chunk index a publisher would write for it.

#include <random>
#include <string>

#include "velmora/patcher/chunk_index.h"

namespace velmora::patcher::testing {

inline std::string random_content(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

inline std::string index_of(const std::string& content) {
    ChunkIndex index;
    index.file_size = content.size();
    Chunker chunker(kChunkParams, kChunkDigestBytes,
                    [&](const Chunk& chunk, std::span<const std::byte>) { index.chunks.push_back(chunk); });
    (void)chunker.add(std::as_bytes(std::span(content)));
    (void)chunker.finish();
    return write_chunk_index(index);
}

}  // namespace velmora::patcher::testing
