/*
 * Finds an embedded asset by key with a single probe and returns its compressed bytes as a view
 * into the blob.
 */
#include "velmora/shell/asset_table.h"

#include "velmora/shell/asset_hash.h"

namespace velmora::shell {

const AssetSlot* AssetTable::find(std::string_view key) const noexcept {
    // Both sizes are used as divisors of a modulo.
    if (slots.empty() || displacements.empty()) {
        return nullptr;
    }
    const std::uint32_t displacement = displacements[asset_bucket(key, displacements.size())];
    const AssetSlot& slot = slots[asset_slot(key, displacement, slots.size())];
    // An unknown key also lands on some slot, so only this comparison proves a hit.
    return slot.key == key ? &slot : nullptr;
}

std::span<const std::uint8_t> AssetTable::stream_of(const AssetSlot& slot) const noexcept {
    if (slot.stream >= streams.size()) {
        return {};
    }
    const AssetStream& stream = streams[slot.stream];
    // Testing the offset first keeps the subtraction from wrapping.
    if (stream.offset > blob.size() || stream.size > blob.size() - stream.offset) {
        return {};
    }
    return blob.subspan(stream.offset, stream.size);
}

}  // namespace velmora::shell
