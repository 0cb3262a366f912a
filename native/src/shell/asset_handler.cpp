/*
 * Answers page requests from a table of Brotli-compressed assets. A request path is stripped of
 * one trailing slash, percent-decoded and turned into a short list of candidate keys, tried in
 * order. The first key present in the table decides the reply: its stream is decompressed whole
 * into the body, and the content type is then chosen from the key and those bytes. A failed
 * decompression gives the same error text as a missing asset.
 */
#include "velmora/shell/asset_handler.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace velmora::shell {

namespace {

// A single asset above this is a broken table, not a page; decompression stops there.
constexpr std::size_t kMaxAssetSize = std::size_t{256} * 1024 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends the decoded bytes to `out` and returns true only if the stream reached its proper end. A
// truncated or empty stream makes the decoder ask for more input, which ends the loop as a
// failure; `out` may then hold partial data that the caller must clear.
bool decompress(std::span<const std::uint8_t> stream, std::string& out) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return false;
    }
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::array<std::uint8_t, std::size_t{64} * 1024> buffer{};
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The limit is tested between chunks, so the output can pass it by at most one 64 KiB buffer.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= kMaxAssetSize) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result =
            BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    return result == BROTLI_DECODER_RESULT_SUCCESS;
}

// A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
std::string_view extension_of(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    return name.substr(dot + 1);
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist, so "%2" at the end of the text is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the character "/".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string content_type_for(std::string_view name, std::string_view bytes) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kByExtension{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"xml", "application/xml"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
    }};
    // The comparison is case-sensitive: "HTML" matches no entry and goes on to the signatures.
    const std::string_view extension = extension_of(name);
    for (const auto& [known, type] : kByExtension) {
        if (extension == known) {
            return std::string(type);
        }
    }
    // Images are recognised by their signatures, whatever their names say.
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) {
        return "image/png";
    }
    if (starts_with_bytes(bytes, "\xff\xd8\xff")) {
        return "image/jpeg";
    }
    if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) {
        return "image/gif";
    }
    if (starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    // The explicit length is needed because the signature starts with a NUL, where a plain literal
    // would end.
    if (starts_with_bytes(bytes, std::string_view("\0\0\1\0", 4))) {
        return "image/x-icon";
    }
    if (starts_with_bytes(bytes, "BM")) {
        return "image/bmp";
    }
    return "application/octet-stream";
}

AssetReply serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view path = request_path;
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    std::string name = percent_decode(path);
    if (name.empty()) {
        name = "index.html";
    } else if (name.front() == '/') {
        name.erase(0, 1);
    }

    // "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html". Because of the last key, an unknown path is answered with the start page
    // whenever the table has one.
    const std::array<std::string, 4> candidates{"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                                "/index.html"};
    AssetReply reply;
    for (const std::string& key : candidates) {
        const AssetSlot* slot = table.find(key);
        if (slot == nullptr) {
            continue;
        }
        // A present but undecodable asset ends the search; later candidates are not tried.
        if (!decompress(table.stream_of(*slot), reply.body)) {
            reply.body.clear();
            reply.error = "asset not found: " + std::string(request_path);
            return reply;
        }
        reply.found = true;
        reply.key = key;
        reply.content_type = content_type_for(key, reply.body);
        return reply;
    }
    reply.error = "asset not found: " + std::string(request_path);
    return reply;
}

}  // namespace velmora::shell
