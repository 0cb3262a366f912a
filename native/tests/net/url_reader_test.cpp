/*
 * Checks read_http_url against two tables, one of addresses it brings into normal form and one of
 * inputs it refuses by returning no value. The results are compared as exact text, so any change
 * in escaping, dot segments or host notation shows up here.
 */
#include "velmora/net/url_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::net {
namespace {

TEST(ReadHttpUrl, FollowsTheUrlStandardForHttpAddresses) {
    const std::string base = "http://127.0.0.1:8080/patches/g/files/";
    // In "a/.%2E/b" the escaped dot counts as a dot, so the segment is ".." and takes "a" away,
    // leaving "b". A backslash turns into a slash in the path but stays as it is after "?".
    // 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {base + "system/L2.exe", base + "system/L2.exe"},
        {base + "system\\L2.exe", base + "system/L2.exe"},
        {base + "my file.txt", base + "my%20file.txt"},
        {base + "Jo\xC3\xA3o/\xE2\x82\xAC.dat", base + "Jo%C3%A3o/%E2%82%AC.dat"},
        {base + "a\"b<c>d`e{f}g|h^i", base + "a%22b%3Cc%3Ed%60e%7Bf%7Dg|h^i"},
        {base + "already%20encoded%zz", base + "already%20encoded%zz"},
        {base + "a/./b/../c", base + "a/c"},
        {base + "a/%2e/b/%2E%2e/c", base + "a/c"},
        {base + "a/.%2E/b", base + "b"},
        {base + "a/..", base},
        {base + "a/.", base + "a/"},
        {"http://h/../../../x", "http://h/x"},
        {"http://h/a/.../b", "http://h/a/.../b"},
        {base + "a?b#c", base + "a?b#c"},
        {base + "a b?c d'e#f g", base + "a%20b?c%20d%27e#f%20g"},
        {base + "a#b?c", base + "a#b?c"},
        {base + "a\\b?c\\d", base + "a/b?c\\d"},
        {"  http://h/a\tb\nc\r  ", "http://h/abc"},
        {"HTTP://Example.COM:80/A", "http://example.com/A"},
        {"http://h:0080/", "http://h/"},
        {"http://h:/x", "http://h/x"},
        {R"(http:\\h\x)", "http://h/x"},
        {"http:h/x", "http://h/x"},
        {"http://h", "http://h/"},
        {"http://h?q", "http://h/?q"},
        {"https://h:443/x", "https://h/x"},
        {"http://user:p@ss@h/x", "http://user:p%40ss@h/x"},
        {"http://0x7f.1:8080/x", "http://127.0.0.1:8080/x"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://127.0.0.1./", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::1]:8080/x"},
        {"http://[2001:DB8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://h%41st/", "http://hast/"},
    };
    for (const auto& [input, expected] : cases) {
        const auto url = read_http_url(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(*url, expected) << input;
    }
}

TEST(ReadHttpUrl, RefusesWhatIsNoHttpAddress) {
    // Several inputs lie just past a limit: port 65536, octet 256, nine IPv6 groups, five IPv4
    // parts. Bytes outside ASCII are refused in a host, though in a path they are escaped.
    for (const std::string input :
         {"", "ftp://h/x", "file:///etc/passwd", "h/x", "http://", "http:///", "http://h:65536/",
          "http://h:8o/", "http://a b/", "http://h%2fx/", "http://[::1/", "http://[1:2:3:4:5:6:7:8:9]/",
          "http://256.0.0.1/", "http://1.2.3.4.5/", "http://ex\xC3\xA4mple/", "http://@/x"}) {
        EXPECT_FALSE(read_http_url(input).has_value()) << input;
    }
}

}  // namespace
}  // namespace velmora::net
