#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::shell {

// One Brotli stream inside the table's blob. Identical files share one stream.
struct AssetStream {
    std::uint32_t offset;
    std::uint32_t size;
};

// One key of the table ("/index.html", "/assets/fundo-l2.jpg") and the stream holding its bytes.
struct AssetSlot {
    std::string_view key;
    std::uint32_t stream;
};

// A read-only table generated at build time by velmora-asset-gen. Lookup is a minimal perfect hash:
// the key's bucket gives a displacement, the displacement picks the one slot the key can be in.
struct AssetTable {
    std::span<const std::uint8_t> blob;
    std::span<const AssetStream> streams;
    std::span<const AssetSlot> slots;
    std::span<const std::uint32_t> displacements;  // one per bucket

    // The slot whose key is exactly `key`, or nullptr. One probe.
    [[nodiscard]] const AssetSlot* find(std::string_view key) const noexcept;
    // The compressed bytes of a slot.
    [[nodiscard]] std::span<const std::uint8_t> stream_of(const AssetSlot& slot) const noexcept;
};

}  // namespace velmora::shell
