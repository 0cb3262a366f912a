#pragma once

// How deep a JSON text nests, found without parsing it. Documents from outside (a server, a file in a folder,
// a page call) are refused past kMaxJsonDepth before any parser builds or copies them: a JSON library's tree
// is copied, compared and written out recursively, and tens of thousands of nested arrays overflow the stack.

#include <cstddef>
#include <string_view>

namespace velmora {

// Deeper than any document the launcher reads has a reason to be.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do not count;
// the text need not be valid JSON (a parser judges that afterwards).
[[nodiscard]] constexpr bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace velmora
