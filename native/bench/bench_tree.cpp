/*
 * Turns a list of paths and sizes into a served game tree on disk. The shape functions only
 * compute that list and touch no file; publish_tree() then writes each file through write_file(),
 * which hashes the bytes as it writes them, and collects the hashes into the manifest. A stamp
 * file holding the shape, the seed and the format number lets a later call reuse the tree.
 * Everything random comes from seeded generators, so equal arguments give equal bytes.
 */
#include "bench_tree.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::size_t kFilesPerFolder = 100;
// Unit of generating, hashing, writing and reading. It has to stay a multiple of eight, because
// the block is filled as 64-bit words.
constexpr std::size_t kBlock = std::size_t{1} << 20;
// Bump when the layout or content rule changes, so that older trees are written again.
constexpr int kTreeFormat = 1;

// splitmix64: fast, and enough to make content that does not compress or repeat.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // The state moves by an odd constant and wraps, so it passes through all 2^64 values before
    // repeating, and a seed of zero works too.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Both ends are included: 10240 to 40960 gives 10240 + next() % 30721. `low` must not exceed
    // `high`, and the full 64-bit range would wrap the divisor to zero.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }

  private:
    std::uint64_t state_;
};

std::string folder_name(const char* prefix, std::size_t index) {
    char name[48];
    std::snprintf(name, sizeof name, "%s/g%03zu/", prefix, index / kFilesPerFolder);
    return name;
}

// Index 345 with "assets" and "dat" gives "assets/g003/item00345.dat". The padding is a minimum
// width, so larger indexes get longer names and stay unique.
std::string small_name(const char* prefix, std::size_t index, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "item%05zu.%s", index, extension);
    return folder_name(prefix, index) + name;
}

std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Writes one file of pseudo-random bytes and gives its SHA-256.
std::string write_file(const fs::path& file, std::uint64_t size, std::uint64_t seed,
                       std::vector<std::uint64_t>& block) {
    fs::create_directories(file.parent_path());
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    }
    // Owned by a smart pointer so that the throw below frees it; the plain descriptor has to be
    // closed by hand there.
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    Random random(seed);
    // A size of zero skips the loop and leaves an empty file with the digest of no input.
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& word : block) {
            word = random.next();
        }
        // 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB; the last block is still filled whole and
        // only its front is used.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        const auto* bytes = reinterpret_cast<const char*>(block.data());
        EVP_DigestUpdate(context.get(), bytes, piece);
        // write() may take fewer bytes than asked, so this goes on from where it stopped.
        for (std::size_t written = 0; written < piece;) {
            const ssize_t count = ::write(descriptor, bytes + written, piece - written);
            if (count < 0) {
                // Saved first, since close() may overwrite errno.
                const int error = errno;
                ::close(descriptor);
                throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
            }
            written += static_cast<std::size_t>(count);
        }
        left -= piece;
    }
    ::close(descriptor);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return hex(digest.data(), length);
}

// File order counts, because publish_tree() derives each file's seed from its position.
std::string shape_key(const std::vector<TreeFile>& shape, std::uint64_t seed) {
    std::ostringstream key;
    key << "format " << kTreeFormat << " seed " << seed << '\n';
    for (const auto& file : shape) {
        key << file.path << ' ' << file.size << '\n';
    }
    return key.str();
}

std::string read_text(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

}  // namespace

std::vector<TreeFile> mixed_shape(std::uint64_t total_bytes, std::size_t large_count, std::size_t small_count,
                                  std::uint64_t seed) {
    Random random(seed);
    std::vector<TreeFile> shape;
    std::uint64_t small_total = 0;
    for (std::size_t index = 0; index < small_count; ++index) {
        const std::uint64_t size = random.between(10 * kKiB, 40 * kKiB);
        shape.push_back({small_name("assets", index, "dat"), size});
        small_total += size;
    }
    if (small_total >= total_bytes) {
        throw std::invalid_argument("the small files alone exceed the tree size");
    }
    // Unequal shares (4:3:2 for three files: about 44%, 33% and 22%) so that no two large files are alike.
    const std::uint64_t large_total = total_bytes - small_total;
    // For three files the weights are 4 + 3 + 2 = 9.
    std::uint64_t weights = 0;
    for (std::size_t index = 0; index < large_count; ++index) {
        weights += large_count + 1 - index;
    }
    std::uint64_t left = large_total;
    for (std::size_t index = 0; index < large_count; ++index) {
        // The last file takes what is left, so division remainders are not lost: 1000 bytes over
        // three files give 444, 333 and 223.
        const std::uint64_t size =
            index + 1 == large_count ? left : large_total * (large_count + 1 - index) / weights;
        // Puts the large files ahead of the small ones, in ascending order.
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(index),
                     TreeFile{"data/pack" + std::to_string(index) + ".vpk", size});
        left -= size;
    }
    return shape;
}

std::vector<TreeFile> uniform_shape(std::size_t count, std::uint64_t size) {
    std::vector<TreeFile> shape;
    shape.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        shape.push_back(
            {count == 1 ? std::string("data/archive.vpk") : small_name("items", index, "bin"), size});
    }
    return shape;
}

PublishedTree publish_tree(const fs::path& www_root, const std::string& game_id, std::vector<TreeFile> shape,
                           std::uint64_t seed) {
    const fs::path game_root = www_root / "patches" / game_id;
    PublishedTree tree{game_id, game_root / "files", std::move(shape), 0};
    for (const auto& file : tree.files) {
        tree.total_bytes += file.size;
    }

    const fs::path stamp = game_root / "published.txt";
    const std::string key = shape_key(tree.files, seed);
    // Reuse needs an identical stamp and each file at its size; contents are not hashed again.
    if (fs::exists(stamp) && read_text(stamp) == key && has_all_files(tree.files_dir, tree)) {
        return tree;
    }

    std::fprintf(stderr, "writing the \"%s\" tree (%zu files) ...\n", game_id.c_str(), tree.files.size());
    // Takes the old stamp away too, so a run that breaks off below leaves none and the next call
    // starts over.
    fs::remove_all(game_root);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
    for (std::size_t index = 0; index < tree.files.size(); ++index) {
        const TreeFile& file = tree.files[index];
        // The position makes each file's content differ: seed 11 and index 2 give 11000035.
        const std::string hash =
            write_file(tree.files_dir / file.path, file.size, seed * 1000003 + index, block);
        entries.push_back({{"path", file.path}, {"size", file.size}, {"modified", nullptr}, {"hash", hash}});
    }
    const nlohmann::ordered_json manifest = {
        {"version", "bench-" + std::to_string(seed)}, {"total_files", tree.files.size()}, {"files", entries}};
    std::ofstream(game_root / "manifest.json", std::ios::binary) << manifest.dump();
    // Written last, since its presence says that the files and manifest came before it.
    std::ofstream(stamp, std::ios::binary) << key;
    return tree;
}

// A missing file sets `error` and gives false instead of throwing. Extra files in `folder` go
// unnoticed, and a tree without files gives true.
bool has_all_files(const fs::path& folder, const PublishedTree& tree) {
    return std::ranges::all_of(tree.files, [&](const TreeFile& file) {
        std::error_code error;
        const auto size = fs::file_size(folder / file.path, error);
        return !error && size == file.size;
    });
}

void warm_page_cache(const PublishedTree& tree) {
    std::vector<char> buffer(kBlock);
    for (const auto& file : tree.files) {
        const int descriptor = ::open((tree.files_dir / file.path).c_str(), O_RDONLY | O_CLOEXEC);
        // Warming is best effort: a file that does not open is skipped.
        if (descriptor < 0) {
            continue;
        }
        // The bytes are dropped, as reading alone fills the cache; both end of file and an error
        // stop the loop.
        while (::read(descriptor, buffer.data(), buffer.size()) > 0) {
        }
        ::close(descriptor);
    }
}

}  // namespace velmora::bench
