#pragma once

// Generated game trees published as a patch server lays them out: <www>/patches/<game>/manifest.json and
// <www>/patches/<game>/files/<path>, with pseudo-random content that depends only on a seed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::bench {

struct TreeFile {
    std::string path;  // relative, "/" between folders
    std::uint64_t size = 0;
};

// `large_count` files that share what `total_bytes` leaves after `small_count` files of 10 to 40 KiB.
[[nodiscard]] std::vector<TreeFile> mixed_shape(std::uint64_t total_bytes, std::size_t large_count,
                                                std::size_t small_count, std::uint64_t seed);
// `count` files of `size` bytes each, 100 to a folder.
[[nodiscard]] std::vector<TreeFile> uniform_shape(std::size_t count, std::uint64_t size);

struct PublishedTree {
    std::string game_id;
    std::filesystem::path files_dir;  // holds the files at their manifest paths: a current game folder
    std::vector<TreeFile> files;
    std::uint64_t total_bytes = 0;
};

// Writes the files and their manifest, or keeps what an earlier call with the same shape and seed wrote.
[[nodiscard]] PublishedTree publish_tree(const std::filesystem::path& www_root, const std::string& game_id,
                                         std::vector<TreeFile> shape, std::uint64_t seed);

// True when every file of the tree stands below `folder` with its size.
[[nodiscard]] bool has_all_files(const std::filesystem::path& folder, const PublishedTree& tree);

// Reads every file once, so that the tools compared afterwards all read from the page cache.
void warm_page_cache(const PublishedTree& tree);

}  // namespace velmora::bench
