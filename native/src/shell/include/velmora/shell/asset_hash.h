#pragma once

#include <cstdint>
#include <string_view>

// Shared by the build-time table generator and the run-time lookup: both must hash alike.
namespace velmora::shell {

// FNV-1a over the key, started from a seed-dependent basis and finished with a 64-bit mixer so that
// different seeds give independent-looking hashes of the same key.
[[nodiscard]] constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (const char c : key) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Bucket of a key: hash with seed 0. Slot: hash with seed (displacement + 1), both modulo the table size.
[[nodiscard]] constexpr std::size_t asset_bucket(std::string_view key, std::size_t buckets) noexcept {
    return static_cast<std::size_t>(asset_hash(key, 0) % buckets);
}
[[nodiscard]] constexpr std::size_t asset_slot(std::string_view key, std::uint32_t displacement,
                                               std::size_t slots) noexcept {
    return static_cast<std::size_t>(asset_hash(key, std::uint64_t{displacement} + 1) % slots);
}

}  // namespace velmora::shell
