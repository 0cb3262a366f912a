/*
 * Turns a folder of game files into a JSON manifest, chunk indexes for the large files and, when
 * signing is asked for, a signature. publish_tree drives it: list_files walks the folder, the
 * paths are sorted, read_file digests and chunks each file in one read, and the collected entries
 * become the manifest. Indexes are written before the manifest, so a manifest never names a digest
 * whose index is still to come. A failure ends the run with a message, but indexes already written
 * stay. The game files themselves are not copied.
 */
#include "velmora/patcher/publish.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "sha256.h"
#include "velmora/patcher/chunk_index.h"
#include "velmora/patcher/signed_manifest.h"
#include "velmora/platform/file.h"
#include "velmora/platform/utf8_path.h"
#include "velmora/signing/minisign_sign.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadSize = std::size_t{1} << 20;

// The launcher puts an entry path into the download address as it stands: a "?" or "#" would start a query
// or fragment, a "%" would be read as an escape, and a backslash is a folder separator for the launcher.
bool is_fetchable_name(std::string_view name) {
    // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and pass for control characters, so accented names would be refused.
    return std::ranges::none_of(name, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\\' || c == '?' || c == '#' || c == '%' || byte < 0x20 || byte == 0x7F;
    });
}

// UTF-8 read as UTF-16 code units (a malformed byte counts as U+FFFD), so that paths sort in the order a
// JavaScript string comparison gives them.
std::u16string utf16_units(std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::uint32_t point = 0xFFFD;
        std::size_t length = 1;
        // The count includes the lead byte. The bounds test comes first, so a sequence cut off by
        // the end of the text is malformed rather than read past its end.
        const auto follows = [&](std::size_t count) {
            if (at + count > text.size()) {
                return false;
            }
            for (std::size_t i = 1; i < count; ++i) {
                if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
                    return false;
                }
            }
            return true;
        };
        // The lead ranges leave out bytes that cannot start valid UTF-8, such as 0xC0, 0xC1 and
        // 0xF5 upwards. When no branch matches, the point stays U+FFFD and the length 1, so
        // reading resumes at the very next byte.
        if (lead < 0x80) {
            point = lead;
        } else if (lead >= 0xC2 && lead < 0xE0 && follows(2)) {
            point = ((lead & 0x1FU) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3FU);
            length = 2;
        } else if (lead >= 0xE0 && lead < 0xF0 && follows(3)) {
            point = ((lead & 0x0FU) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3FU) << 6) |
                    (static_cast<unsigned char>(text[at + 2]) & 0x3FU);
            length = 3;
        } else if (lead >= 0xF0 && lead < 0xF5 && follows(4)) {
            point = ((lead & 0x07U) << 18) | ((static_cast<unsigned char>(text[at + 1]) & 0x3FU) << 12) |
                    ((static_cast<unsigned char>(text[at + 2]) & 0x3FU) << 6) |
                    (static_cast<unsigned char>(text[at + 3]) & 0x3FU);
            length = 4;
        }
        // Points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
        // and 0xDE00. Such a character therefore sorts before U+FF01, although its code point and
        // its UTF-8 bytes are greater; this is where the order differs from a plain byte
        // comparison.
        if (point >= 0x10000) {
            point -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (point >> 10));
            units += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
        } else {
            units += static_cast<char16_t>(point);
        }
        at += length;
    }
    return units;
}

// The launcher keeps files of its own in a game folder (partials, its records), all named ".velmora-...":
// they are never game files, even in a folder copied from an installation.
bool is_launchers_own(std::string_view name) {
    constexpr std::string_view kPrefix = ".velmora-";
    // The size test must come first, since std::equal reads as many characters of the name as the
    // prefix has. Only the name is folded to lower case, so the prefix itself has to stay in lower
    // case; ".Velmora-x" matches too.
    return name.size() >= kPrefix.size() &&
           std::equal(kPrefix.begin(), kPrefix.end(), name.begin(), [](char expected, char c) {
               return expected == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
}

// Dumping the text as a JSON string escapes quotes and control characters, so an odd file name
// cannot break up a message. Malformed UTF-8 is replaced, where the default handler would throw.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The path is relative to the published folder, joined with "/", and is what the manifest and the
// messages show; the full path is the one used to open the file.
struct Listed {
    std::string path;
    fs::path full;
};

// Appends to the found list in whatever order the file system yields, which is why the caller
// sorts. The error is shared with the recursive calls: a folder that cannot be opened at any depth
// ends the whole walk, and the list is then incomplete.
void list_files(const fs::path& folder, const std::string& prefix, std::vector<Listed>& found,
                const PublishOptions& options, std::error_code& error) {
    fs::directory_iterator it(folder, error);
    if (error) {
        return;
    }
    for (const fs::directory_entry& entry : it) {
        const std::string name = platform::utf8_from_path(entry.path().filename());
        // At the top the prefix is empty and no separator is added, so paths never start with "/":
        // "data" and "a.bin" give "data/a.bin".
        const std::string path = [&] {
            std::string joined = prefix;
            if (!joined.empty()) {
                joined += "/";
            }
            joined += name;
            return joined;
        }();
        // Both name tests run before the entry's type is looked at, so a folder with a refused
        // name is skipped with everything below it.
        if (is_launchers_own(name)) {
            if (options.warn) {
                options.warn("skipped " + quoted(path) + ": a file of the launcher's own");
            }
            continue;
        }
        if (!is_fetchable_name(name)) {
            if (options.warn) {
                options.warn("skipped " + quoted(path) + ": its name cannot be used in a download address");
            }
            continue;
        }
        // Kept apart from the walk's error, so that trouble with one entry, such as a link that
        // leads nowhere, does not end the walk.
        std::error_code status_error;
        const auto type = entry.symlink_status(status_error).type();
        if (type == fs::file_type::directory) {
            list_files(entry.path(), path, found, options, error);
            if (error) {
                return;
            }
        } else if (type == fs::file_type::regular) {
            found.push_back({path, entry.path()});
        } else if (type == fs::file_type::symlink) {
            // A link to a file is taken; a link to a folder is not followed, so a loop cannot trap the walk.
            if (fs::is_regular_file(fs::status(entry.path(), status_error))) {
                found.push_back({path, entry.path()});
            } else if (options.warn) {
                options.warn("skipped " + quoted(path) + ": a link that does not lead to a file");
            }
        }
    }
}

// Derives a version from content alone: modification times are left out, so touching a file keeps
// the label, while a changed path, size or digest feeds different bytes to the hash. The files
// must already be sorted, because their order counts. The zero bytes keep neighbouring fields
// apart: path "a1" with size 2 cannot read like path "a" with size 12.
std::string content_label(const std::vector<PublishedFile>& files) {
    Sha256 hash;
    for (const auto& file : files) {
        const std::string line = file.path + '\0' + std::to_string(file.size) + '\0' + file.hash + '\n';
        hash.update(std::as_bytes(std::span(line)));
    }
    return hash.hex_digest().value_or(std::string(64, '0')).substr(0, 12);
}

// The file clock's epoch depends on the implementation, so the time is converted to the system
// clock before it is counted from 1970. Flooring rounds times before 1970 down as well: half a
// second before it gives -1. The result is meaningless when the error is set.
std::int64_t modified_seconds(const fs::path& file, std::error_code& error) {
    const auto time = fs::last_write_time(file, error);
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

// Digests the file and, when it is large enough, chunks it in the same read.
std::expected<std::optional<ChunkIndex>, std::string> read_file(const Listed& listed, PublishedFile& file,
                                                                std::vector<std::byte>& buffer) {
    std::error_code error;
    platform::File input = platform::File::open_for_reading(listed.full, error);
    if (!input.is_open()) {
        return std::unexpected(listed.path + ": " + error.message());
    }
    std::optional<ChunkIndex> index;
    std::optional<Chunker> chunker;
    // Decided from the size the caller measured before the read. The chunker's callback appends
    // through a reference to the local index, so the index has to exist before the chunker and
    // outlive its last call.
    if (file.size >= kIndexFrom) {
        index.emplace();
        chunker.emplace(
            kChunkParams, kChunkDigestBytes,
            [&index](const Chunk& chunk, std::span<const std::byte>) { index->chunks.push_back(chunk); });
    }
    Sha256 hash;
    std::uint64_t total = 0;
    for (;;) {
        const auto count = input.read(buffer, error);
        if (!count) {
            return std::unexpected(listed.path + ": " + error.message());
        }
        if (*count == 0) {
            break;
        }
        // A read may fill only part of the buffer; the rest still holds bytes of an earlier read
        // or file and must not reach the digest.
        const auto piece = std::span(buffer).first(*count);
        total += *count;
        if (!hash.update(piece) || (chunker && !chunker->add(piece))) {
            return std::unexpected(listed.path + ": the digest could not be made");
        }
    }
    const auto digest = hash.hex_digest();
    if (!digest || (chunker && !chunker->finish())) {
        return std::unexpected(listed.path + ": the digest could not be made");
    }
    file.hash = *digest;
    file.size = total;  // what was read, should the file have changed since it was measured
    // A file that shrank below the threshold while it was read is treated like any small file and
    // gets no index.
    if (index && total < kIndexFrom) {
        index.reset();
    }
    if (index) {
        index->file_size = total;
    }
    return index;
}

// The bytes go to a temporary beside the target, which the rename then replaces, so a reader of
// the target does not meet a half-written file. Being in the same folder keeps the rename within
// one file system.
bool write_new_file(const fs::path& target, const std::string& bytes, std::error_code& error) {
    const fs::path temporary = target.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so a full disk may show only here; the stream is
        // tested afterwards for that reason.
        out.close();
        if (!out) {
            error = std::make_error_code(std::errc::io_error);
            fs::remove(temporary, error);
            // The removal overwrote the error with its own outcome, so the write failure is set
            // again for the caller's message.
            error = std::make_error_code(std::errc::io_error);
            return false;
        }
    }
    fs::rename(temporary, target, error);
    return !error;
}

}  // namespace

std::expected<PublishResult, std::string> publish_tree(const fs::path& files_folder,
                                                       const fs::path& out_folder,
                                                       const PublishOptions& options) {
    std::error_code error;
    if (!fs::is_directory(files_folder, error)) {
        return std::unexpected(platform::utf8_from_path(files_folder) + " is not a folder");
    }
    std::vector<Listed> listed;
    list_files(files_folder, "", listed, options, error);
    if (error) {
        return std::unexpected(platform::utf8_from_path(files_folder) + ": " + error.message());
    }
    // Each sort key is computed once instead of at every comparison. The std::move below is only a
    // cast, so the path is still intact when utf16_units reads it.
    std::vector<std::pair<std::u16string, Listed>> ordered;
    ordered.reserve(listed.size());
    for (auto& item : listed) {
        ordered.emplace_back(utf16_units(item.path), std::move(item));
    }
    std::ranges::sort(ordered, {}, &std::pair<std::u16string, Listed>::first);

    PublishResult result;
    std::vector<std::byte> buffer(kReadSize);
    fs::create_directories(out_folder, error);
    for (const auto& [key, item] : ordered) {
        PublishedFile file;
        file.path = item.path;
        file.modified = modified_seconds(item.full, error);
        // The size is asked for only when the time was read, because a successful file_size call
        // would clear the earlier error.
        if (!error) {
            file.size = fs::file_size(item.full, error);
        }
        if (error) {
            return std::unexpected(item.path + ": " + error.message());
        }
        auto index = read_file(item, file, buffer);
        if (!index) {
            return std::unexpected(index.error());
        }
        // Two layers: the expected holds a failure, handled above, and the optional inside it is
        // empty for a file too small to be chunked.
        if (const auto& chunk_index = index.value(); chunk_index) {
            const fs::path chunks = out_folder / "chunks";
            const fs::path target = out_folder / fs::path(chunk_index_path(file.hash));
            // The index's name comes from the file's digest, so an existing one belongs to the
            // same content and is kept. Two files with equal content share one index, and
            // indexes_written counts only the new ones.
            if (!fs::exists(target, error)) {
                fs::create_directories(chunks, error);
                if (!write_new_file(target, write_chunk_index(*chunk_index), error)) {
                    return std::unexpected(platform::utf8_from_path(target) + ": " + error.message());
                }
                ++result.indexes_written;
            }
        }
        result.files.push_back(std::move(file));
    }

    // The ordered variant keeps keys in the order they are inserted here; the plain json type
    // would sort them by name.
    nlohmann::ordered_json manifest;
    manifest["version"] = options.version ? *options.version : content_label(result.files);
    manifest["total_files"] = result.files.size();
    manifest["files"] = nlohmann::ordered_json::array();
    for (const auto& file : result.files) {
        nlohmann::ordered_json entry;
        entry["path"] = file.path;
        entry["size"] = file.size;
        entry["modified"] = file.modified;
        entry["hash"] = file.hash;
        manifest["files"].push_back(std::move(entry));
    }
    // This exact string, final newline included, is both signed and written. Formatting it again
    // between the two steps would make the signature fail.
    result.manifest_json =
        manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (options.signing) {
        const ManifestSigning& signing = *options.signing;
        const ManifestClaims claims{signing.game_id, signing.published, signing.expires};
        const std::string comment = trusted_comment(claims);
        // The claims are written as a comment and read back: values that do not survive the round
        // trip are refused here, before the manifest or the signature is written.
        if (signing.key == nullptr || read_trusted_comment(comment) != claims) {
            return std::unexpected("cannot sign for game " + quoted(signing.game_id) +
                                   ": a game id is letters, digits, \"_\" and \"-\", and the expiry "
                                   "comes after the publication");
        }
        auto signature = signing::sign_minisign_file(*signing.key,
                                                     std::as_bytes(std::span(result.manifest_json)), comment);
        if (!signature) {
            return std::unexpected("the manifest could not be signed: " + signature.error());
        }
        result.signature = std::move(signature).value();
    }
    if (!write_new_file(out_folder / "manifest.json", result.manifest_json, error)) {
        return std::unexpected(platform::utf8_from_path(out_folder / "manifest.json") + ": " +
                               error.message());
    }
    // Written after the manifest: a server caught between the two serves a manifest whose old signature
    // fails, which the launcher refuses; never a new signature over an old manifest.
    const fs::path signature_file = out_folder / fs::path(kManifestSignatureName);
    // An unsigned run removes a signature left by an earlier one. Removal returns false without an
    // error when there was none, so only a real failure is reported.
    if (result.signature) {
        if (!write_new_file(signature_file, *result.signature, error)) {
            return std::unexpected(platform::utf8_from_path(signature_file) + ": " + error.message());
        }
    } else if (!fs::remove(signature_file, error) && error) {  // it would sign another manifest
        return std::unexpected(platform::utf8_from_path(signature_file) + ": " + error.message());
    }
    return result;
}

}  // namespace velmora::patcher
