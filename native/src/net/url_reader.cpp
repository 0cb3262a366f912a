/*
 * Parses an http or https address from left to right and builds its normal form. read_http_url()
 * cuts the cleaned text into scheme, authority, path, query and fragment, with "rest" holding what
 * is still unread. The host goes through parse_host(), which hands bracketed text to the IPv6
 * parser and names ending in a number to the IPv4 one; credentials, path, query and fragment are
 * written by percent_encode(), each with its own byte set. A bad scheme, host or port ends the
 * reading with an empty result, while odd bytes in the other parts are encoded.
 */
#include "velmora/net/url_reader.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::net {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f');
}
int hex_value(char c) {
    return is_ascii_digit(c) ? c - '0' : to_lower(c) - 'a' + 10;
}

bool is_c0_control(unsigned char c) {
    return c <= 0x1F;
}

// The percent-encode sets of the standard, as tests on single bytes (bytes >= 0x80 are UTF-8 pieces of
// code points outside ASCII and are always encoded).
bool in_c0_control_set(unsigned char c) {
    return is_c0_control(c) || c >= 0x7F;
}
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
// No set holds "%", so escapes already in the text pass unchanged and are not encoded twice.
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// Appends to out, so the caller can write straight into a growing URL. Bytes are judged one at a
// time: "é" in UTF-8 is C3 A9 and comes out as %C3%A9. New escapes have upper-case digits; those
// copied from the text keep the case they had.
template <class InSet>
void percent_encode(std::string& out, std::string_view text, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_set(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 has to be a valid index, so a "%" with fewer than two characters after it is
        // copied as it is; parse_host() then refuses the stray "%".
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (to_lower(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || equals_lower(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
           equals_lower(segment, "%2e%2e");
}

// IPv4 number: decimal, 0x hexadecimal or leading-zero octal. Empty on an invalid number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // The prefix picks the radix: "0x1F" is 31, "010" is 8, and a lone "0" stays decimal, since
    // the octal branch needs a second character.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    if (text.empty()) {
        return 0;
    }
    std::uint64_t number = 0;
    for (char c : text) {
        int digit = -1;
        if (radix == 16 && is_hex_digit(c)) {
            digit = hex_value(c);
        } else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
            digit = c - '0';
        }
        if (digit < 0) {
            return std::nullopt;
        }
        number = number * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (number > 0xFFFFFFFFull * 256) {
            number = 0xFFFFFFFFull * 256;  // far beyond any valid part; keeps the arithmetic bounded
        }
    }
    return number;
}

// Gives at least one part, an empty one for empty text, so callers may use back() unchecked;
// separators side by side give empty parts. The parts are views into the text and must not outlive
// it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// "Ends in a number": the last label (ignoring one trailing dot) is all digits or a 0x number.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits alone decide here, before the value is known to be good: "08" counts as a number,
    // then fails as octal in parse_ipv4(), so the host is refused and not taken as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

// Takes one to four parts, where the last fills all the bytes the earlier ones leave over. "1.2.3"
// has three numbers, so the last may go up to 65535, and the address is 1 * 2^24 + 2 * 2^16 + 3,
// written as 1.2.0.3.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// Takes the text between the brackets and gives the address back with brackets. Pieces are filled
// from the left; compress remembers the index just after a "::", and once the input ends the
// pieces read after it are moved to the right end. "1::2" stores 1 at index 0 and 2 at index 2,
// then swaps index 2 with index 7.
std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    // Reads past the end as NUL, which is no digit, colon or dot, so the checks below need no
    // bounds test of their own.
    const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') {
            return std::nullopt;
        }
        i = 2;
        // "::" uses up one piece, left at zero, so it stands for at least one zero piece.
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (at(i) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex_digit(at(i))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece > 6) {
                return std::nullopt;
            }
            // The digits were read as hex above, so go back and read them again as decimal.
            i -= length;
            int numbers_seen = 0;
            while (i < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4) {
                        ++i;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(i))) {
                    return std::nullopt;
                }
                while (is_ascii_digit(at(i))) {
                    const int digit = at(i) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = digit;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + digit;
                    }
                    if (ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++i;
                }
                // Two decimal numbers share one 16-bit piece: "1.2" becomes 1 * 0x100 + 2 =
                // 0x0102, and piece moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single colon must have something after it: "1:" fails, while "1::" goes on and the
            // loop reads the second colon as a compression.
            if (i >= input.size()) {
                return std::nullopt;
            }
        } else if (i < input.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    // Starting at 1 keeps a lone zero piece as "0", and the strict comparison below lets the first
    // of equally long runs win.
    std::size_t run_length = 1;
    for (std::size_t start = 0; start < 8;) {
        std::size_t end = start;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - start > run_length) {
            run_start = start;
            run_length = end - start;
        }
        start = end == start ? start + 1 : end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t index = 0; index < 8; ++index) {
        if (ignore_zero && address[index] == 0) {
            continue;
        }
        ignore_zero = false;
        if (run_start == index) {
            // The piece before the run already wrote its own colon, so one more completes the
            // "::"; only at index 0 are both needed.
            out += index == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        for (unsigned value = address[index]; value != 0 || hex.empty(); value >>= 4) {
            hex.insert(hex.begin(), kHex[value & 0xF]);
        }
        out += hex;
        if (index != 7) {
            out += ':';
        }
    }
    return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case '%':
            return true;
        default:
            return is_c0_control(c) || c == 0x7F;
    }
}

std::optional<std::string> parse_host(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    if (input.front() == '[') {
        if (input.back() != ']') {
            return std::nullopt;
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Decode before checking, so that an escaped separator is caught too: "a%2Fb" turns into "a/b"
    // and is refused, while "%41" is just "a". A "%" left over after decoding is forbidden as
    // well, so "%2541" does not pass.
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        // Names outside ASCII would need IDNA processing; the launcher's hosts are ASCII names or addresses.
        if (byte >= 0x80 || is_forbidden_domain_byte(byte)) {
            return std::nullopt;
        }
        c = to_lower(c);
    }
    if (domain.empty()) {
        return std::nullopt;
    }
    // Decided on the decoded, lower-case name, and there is no way back to a plain name: "foo.1"
    // ends in a number and is refused because "foo" is none.
    if (ends_in_number(domain)) {
        return parse_ipv4(domain);
    }
    return domain;
}

}  // namespace

// The steps depend on their order: line breaks go before the scheme is read, as they may even
// split the word "http", and credentials are cut off before the port is looked for, since they may
// hold colons too.
std::optional<std::string> read_http_url(std::string_view text) {
    // Blanks and C0 controls around the text go; tabs and line breaks inside it are dropped.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    std::string input;
    input.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            input += c;
        }
    }
    std::string_view rest = input;

    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const bool secure = equals_lower(rest.substr(0, colon), "https");
    if (!secure && !equals_lower(rest.substr(0, colon), "http")) {
        return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }

    // Authority: up to the first "/", "\", "?" or "#".
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    std::string userinfo;
    // The last "@" ends the credentials, so in "a@b@host" the user name is "a@b" and its "@" comes
    // out as %40.
    const auto at_sign = authority.rfind('@');
    if (at_sign != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at_sign);
        authority.remove_prefix(at_sign + 1);
        const auto split_at = credentials.find(':');
        std::string username;
        std::string password;
        percent_encode(username, credentials.substr(0, split_at), in_userinfo_set);
        if (split_at != std::string_view::npos) {
            percent_encode(password, credentials.substr(split_at + 1), in_userinfo_set);
        }
        // Empty credentials vanish: "@host" and ":@host" both become "host", and "user:@host"
        // becomes "user@host".
        if (!username.empty() || !password.empty()) {
            userinfo = username + (password.empty() ? "" : ":" + password) + "@";
        }
    }

    // Host and port; a ":" inside brackets belongs to an IPv6 address.
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    // "[::1]" has its last colon before the bracket and so no port; in "[::1]:8080" the colon
    // comes after it.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
        has_port = true;
    }
    const auto host = parse_host(host_text);
    if (!host) {
        return std::nullopt;
    }
    std::string port;
    if (has_port && !port_text.empty()) {
        std::uint32_t number = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) {
                return std::nullopt;
            }
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so number never goes above 655359 and cannot overflow
            // however many digits follow; "00080" is still port 80.
            if (number > 65535) {
                return std::nullopt;
            }
        }
        if (number != (secure ? 443u : 80u)) {
            // Appended, not joined with +: GCC 12 warns falsely (-Wrestrict) where + inserts at the front of
            // a string.
            port = ":";
            port += std::to_string(number);
        }
    }

    // Path: "/" and "\" both end a segment; "?" starts the query and "#" the fragment.
    const auto path_end = rest.find_first_of("?#");
    std::string_view path_text = rest.substr(0, path_end);
    rest = path_end == std::string_view::npos ? std::string_view{} : rest.substr(path_end);

    std::vector<std::string> segments;
    if (!path_text.empty()) {
        path_text.remove_prefix(1);  // the separator that ended the authority
        std::size_t start = 0;
        for (;;) {
            const auto end = path_text.find_first_of("/\\", start);
            const std::string_view segment =
                path_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            const bool last = end == std::string_view::npos;
            // ".." drops the segment before it and has no effect at the root. When it comes last,
            // an empty segment keeps the closing slash: "/a/b/.." leaves "a" and "", which is
            // written as "/a/".
            if (is_double_dot(segment)) {
                if (!segments.empty()) {
                    segments.pop_back();
                }
                if (last) {
                    segments.emplace_back();
                }
            } else if (is_single_dot(segment)) {
                if (last) {
                    segments.emplace_back();
                }
            } else {
                std::string encoded;
                percent_encode(encoded, segment, in_path_set);
                segments.push_back(std::move(encoded));
            }
            if (last) {
                break;
            }
            start = end + 1;
        }
    }

    std::string url = (secure ? "https://" : "http://") + userinfo + *host + port;
    if (segments.empty()) {
        url += '/';
    }
    for (const std::string& segment : segments) {
        url += '/';
        url += segment;
    }
    // A "?" with nothing after it is kept. A "?" inside the fragment does not get here, because
    // the path stopped at the "#" first.
    if (!rest.empty() && rest.front() == '?') {
        const auto fragment_start = rest.find('#');
        url += '?';
        percent_encode(url,
                       rest.substr(1, fragment_start == std::string_view::npos ? std::string_view::npos
                                                                               : fragment_start - 1),
                       in_special_query_set);
        rest = fragment_start == std::string_view::npos ? std::string_view{} : rest.substr(fragment_start);
    }
    if (!rest.empty() && rest.front() == '#') {
        url += '#';
        percent_encode(url, rest.substr(1), in_fragment_set);
    }
    return url;
}

}  // namespace velmora::net
