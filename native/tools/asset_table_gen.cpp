// Build-time generator of the embedded asset table: reads every file under a folder, compresses each one
// as a Brotli stream (identical files share one stream), builds a minimal perfect hash over the keys and
// writes a C++ source that defines the table behind one accessor function.
//
//   velmora-asset-gen <folder> <output.cpp> <accessor name>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/shell/asset_hash.h"

namespace fs = std::filesystem;

namespace {

// A displacement search longer than this means the hash is broken, not that the table is unlucky.
constexpr std::uint32_t kMaxDisplacement = 1U << 24;

struct Entry {
    std::string key;
    std::uint32_t stream = 0;
};

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t out_size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        return std::nullopt;
    }
    out.resize(out_size);
    return out;
}

// Hash and displace: buckets are placed largest first; each bucket gets the smallest displacement that
// sends all its keys to free, distinct slots. Returns the slot order and one displacement per bucket.
std::optional<std::pair<std::vector<std::size_t>, std::vector<std::uint32_t>>> build_perfect_hash(
    const std::vector<Entry>& entries) {
    const std::size_t n = entries.size();
    if (n == 0) {
        return std::make_pair(std::vector<std::size_t>{}, std::vector<std::uint32_t>(1, 0));
    }
    std::vector<std::vector<std::size_t>> buckets(n);
    for (std::size_t i = 0; i < n; ++i) {
        buckets[velmora::shell::asset_bucket(entries[i].key, buckets.size())].push_back(i);
    }
    std::vector<std::size_t> order(buckets.size());
    // GCC 12's library has no std::ranges::iota yet.
    std::iota(order.begin(), order.end(), std::size_t{0});  // NOLINT(modernize-use-ranges)
    std::ranges::stable_sort(
        order, [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr auto kFree = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot_entry(n, kFree);
    std::vector<std::uint32_t> displacements(buckets.size(), 0);
    for (const std::size_t b : order) {
        if (buckets[b].empty()) {
            break;
        }
        bool placed = false;
        for (std::uint32_t d = 0; d < kMaxDisplacement && !placed; ++d) {
            std::vector<std::size_t> taken;
            bool fits = true;
            for (const std::size_t i : buckets[b]) {
                const std::size_t slot = velmora::shell::asset_slot(entries[i].key, d, n);
                if (slot_entry[slot] != kFree || std::ranges::find(taken, slot) != taken.end()) {
                    fits = false;
                    break;
                }
                taken.push_back(slot);
            }
            if (fits) {
                for (std::size_t k = 0; k < taken.size(); ++k) {
                    slot_entry[taken[k]] = buckets[b][k];
                }
                displacements[b] = d;
                placed = true;
            }
        }
        if (!placed) {
            return std::nullopt;
        }
    }
    return std::make_pair(slot_entry, displacements);
}

std::string cpp_string_literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velmora-asset-gen <folder> <output.cpp> <accessor name>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    const std::string accessor = argv[3];

    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) {
                files.push_back(it->path());
            }
        }
    }
    if (ec) {
        std::cerr << "velmora-asset-gen: cannot list " << root << ": " << ec.message() << "\n";
        return 1;
    }
    std::ranges::sort(files);

    std::vector<Entry> entries;
    std::string blob;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> streams;  // offset, size
    std::map<std::string, std::uint32_t> stream_of_content;
    for (const fs::path& file : files) {
        const auto bytes = read_file(file);
        if (!bytes) {
            std::cerr << "velmora-asset-gen: cannot read " << file << "\n";
            return 1;
        }
        // Appended, not joined with +: GCC 12 warns falsely (-Wrestrict) where + inserts at the front of a
        // string.
        std::string key = "/";
        key += file.lexically_relative(root).generic_string();
        Entry entry{std::move(key), 0};
        if (const auto known = stream_of_content.find(*bytes); known != stream_of_content.end()) {
            entry.stream = known->second;
        } else {
            const auto packed = compress(*bytes);
            if (!packed) {
                std::cerr << "velmora-asset-gen: cannot compress " << file << "\n";
                return 1;
            }
            entry.stream = static_cast<std::uint32_t>(streams.size());
            streams.emplace_back(static_cast<std::uint32_t>(blob.size()),
                                 static_cast<std::uint32_t>(packed->size()));
            blob += *packed;
            stream_of_content.emplace(*bytes, entry.stream);
        }
        entries.push_back(std::move(entry));
    }

    const auto hash = build_perfect_hash(entries);
    if (!hash) {
        std::cerr << "velmora-asset-gen: no perfect hash found\n";
        return 1;
    }
    const auto& [slot_entry, displacements] = *hash;

    std::ostringstream out;
    out << "// Generated by velmora-asset-gen from the page folder. Do not edit.\n"
        << "#include <array>\n#include <cstdint>\n\n#include \"velmora/shell/asset_table.h\"\n\n"
        << "namespace {\n\n";
    // Zero-length arrays are not C++: an empty table still gets one unused element of each.
    out << "constexpr std::array<std::uint8_t, " << std::max<std::size_t>(blob.size(), 1) << "> kBlob{";
    for (std::size_t i = 0; i < blob.size(); ++i) {
        out << (i % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<unsigned char>(blob[i]))
            << ',';
    }
    out << "};\n\n";
    out << "constexpr std::array<velmora::shell::AssetStream, " << std::max<std::size_t>(streams.size(), 1)
        << "> kStreams{{";
    for (const auto& [offset, size] : streams) {
        out << "\n    {" << offset << ", " << size << "},";
    }
    out << "}};\n\n";
    out << "constexpr std::array<velmora::shell::AssetSlot, " << std::max<std::size_t>(slot_entry.size(), 1)
        << "> kSlots{{";
    for (const std::size_t i : slot_entry) {
        out << "\n    {" << cpp_string_literal(entries[i].key) << ", " << entries[i].stream << "},";
    }
    out << "}};\n\n";
    out << "constexpr std::array<std::uint32_t, " << displacements.size() << "> kDisplacements{";
    for (const std::uint32_t d : displacements) {
        out << d << ',';
    }
    out << "};\n\n}  // namespace\n\nnamespace velmora::shell {\n\n"
        << "const AssetTable& " << accessor << "() {\n"
        << "    static const AssetTable table{\n"
        << "        std::span<const std::uint8_t>(kBlob.data(), " << blob.size() << "),\n"
        << "        std::span<const AssetStream>(kStreams.data(), " << streams.size() << "),\n"
        << "        std::span<const AssetSlot>(kSlots.data(), " << slot_entry.size() << "),\n"
        << "        std::span<const std::uint32_t>(kDisplacements.data(), kDisplacements.size())};\n"
        << "    return table;\n}\n\n}  // namespace velmora::shell\n";

    // Written through a temporary so an interrupted build never leaves half a table behind.
    const fs::path partial = output.string() + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            std::cerr << "velmora-asset-gen: cannot write " << partial << "\n";
            return 1;
        }
    }
    fs::rename(partial, output, ec);
    if (ec) {
        std::cerr << "velmora-asset-gen: cannot write " << output << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
