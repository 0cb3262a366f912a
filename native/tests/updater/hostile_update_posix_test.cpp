// The update check against a server that answers the launcher's every start with something hostile: the
// check must fail with a text, never crash, hang or fill memory. Linux only for now: the misbehaving
// server is written on POSIX sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velmora/testing/hostile_server.h"
#include "velmora/updater/manifest.h"
#include "velmora/updater/updater.h"

namespace velmora::updater {
namespace {

using namespace std::chrono_literals;
using velmora::testing::HostileReply;
using velmora::testing::HostileRequest;
using velmora::testing::HostileServer;

// The factor is 64-bit, so byte counts scaled by it are worked out in 64 bits; one unit is
// 1,048,576 bytes.
constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

// Starts from the defaults and shortens just the time limits, so that a stalled check ends in
// seconds. The wait limit of 2 s stays below the overall limit of 3 s, the same order that the
// defaults must keep.
Settings settings_for(const HostileServer& server) {
    Settings settings = Settings::defaults();
    settings.endpoint = server.url("/launcher/update.json");
    settings.wait_limit = 2000ms;
    settings.minimum_rate_window = 1000ms;
    settings.overall_limit = 3000ms;
    return settings;
}

// The body is written only if the head went out. The outcome is dropped, because a client that
// hangs up early is no failure of the server's side.
void answer(HostileReply& reply, const std::string& body) {
    reply.head(200, "OK", {{"Content-Length", std::to_string(body.size())}}) && reply.write(body);
}

TEST(HostileUpdate, DocumentsThatAreNoManifestFailTheCheckWithTheirReason) {
    struct Case {
        const char* name;
        std::string body;
        std::string error_start;
    };
    // 1e999 is well-formed JSON grammar but far above the largest double, about 1.8e308. The 70
    // arrays in the last case pass the limit of 64 even before the two objects around them are
    // counted. Texts ending in a colon leave the parser's own description open.
    const std::vector<Case> cases = {
        {"a number outside double range", "1e999", "the updater response is not valid JSON: "},
        {"one in a member", R"({"version":"0.2.0","notes":1e999})",
         "the updater response is not valid JSON: "},
        {"60,000 nested arrays", std::string(60000, '[') + std::string(60000, ']'),
         "the updater response is nested deeper than 64 levels"},
        {"deep platforms",
         R"({"version":"0.2.0","platforms":{"x":)" + std::string(70, '[') + std::string(70, ']') + "}}",
         "the updater response is nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        // Each case gets its own server. The handler holds the case by reference, which works
        // because the server is gone before the loop moves on.
        HostileServer server([&c](const HostileRequest&, HostileReply& reply) { answer(reply, c.body); });
        const auto result = Updater(settings_for(server)).check();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
    }
}

TEST(HostileUpdate, ManifestsPastTheCapFailWithoutBeingKept) {
    const std::string too_large = "the update manifest is larger than 1 MiB";
    // Each chunk announces hexadecimal 4000, which is 16,384 bytes and matches the spaces that
    // follow. No closing zero-length chunk is ever sent, so the loop runs until a write fails, and
    // only the client's cap can end the body.
    HostileServer endless([](const HostileRequest&, HostileReply& reply) {
        if (reply.head(200, "OK", {{"Transfer-Encoding", "chunked"}})) {
            const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
            while (reply.write(chunk)) {
            }
        }
        reply.close();
    });
    const auto endless_result = Updater(settings_for(endless)).check();
    ASSERT_FALSE(endless_result.has_value());
    EXPECT_EQ(endless_result.error(), too_large);
    // The 8 MiB of slack leaves room for data already in flight when the client stops reading.
    EXPECT_LT(endless.bytes_sent(), kMaxManifestBytes + 8 * kMiB);

    // One byte over the cap is the smallest length that must be refused. Here the size is
    // announced up front, yet the error text must be the same as for the endless body.
    HostileServer announced([](const HostileRequest&, HostileReply& reply) {
        if (reply.head(200, "OK", {{"Content-Length", std::to_string(kMaxManifestBytes + 1)}})) {
            reply.write(std::string(kMaxManifestBytes + 1, ' '));
        }
        reply.close();
    });
    const auto announced_result = Updater(settings_for(announced)).check();
    ASSERT_FALSE(announced_result.has_value());
    EXPECT_EQ(announced_result.error(), too_large);
}

TEST(HostileUpdate, CheckEndsWithinItsLimitsHoweverTheServerStalls) {
    struct Case {
        const char* name;
        std::function<void(HostileReply&)> answer;
    };
    const std::vector<Case> cases = {
        {"never answers", [](HostileReply& reply) { reply.pause(60s); }},
        {"a header line every 300 ms",
         [](HostileReply& reply) {
             // The blank line that would end the headers never comes, and each 300 ms gap is well
             // under the 2 s wait limit.
             if (reply.write("HTTP/1.1 200 OK\r\n")) {
                 while (reply.write("X-Slow: 1\r\n") && reply.pause(300ms)) {
                 }
             }
         }},
        // Above the minimum rate, so only the overall limit ends it.
        {"a steady trickle of a small manifest",
         [](HostileReply& reply) {
             // 2,048 bytes every 200 ms is about 10 KB a second, so a body of 1 MiB would need
             // over 100 seconds against an overall limit of 3.
             if (reply.head(200, "OK", {{"Content-Length", std::to_string(kMaxManifestBytes)}})) {
                 while (reply.write(std::string(2048, ' ')) && reply.pause(200ms)) {
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        HostileServer server([&c](const HostileRequest&, HostileReply& reply) {
            c.answer(reply);
            reply.close();
        });
        const auto settings = settings_for(server);
        const auto result = Updater(settings).check();
        ASSERT_FALSE(result.has_value()) << c.name;
        // The cases may run into different limits, so the only thing asked of the text is that it
        // names the endpoint.
        EXPECT_TRUE(result.error().find(settings.endpoint) != std::string::npos)
            << c.name << ": " << result.error();
    }
}

TEST(HostileUpdate, DefaultsBoundEveryWait) {
    const auto defaults = Settings::defaults();
    EXPECT_EQ(defaults.wait_limit, std::chrono::milliseconds(30000));
    EXPECT_EQ(defaults.minimum_rate_window, std::chrono::milliseconds(30000));
    // The limit is optional, so it must be known to be set before the comparison below
    // dereferences it.
    ASSERT_TRUE(defaults.overall_limit.has_value());
    EXPECT_GT(*defaults.overall_limit, *defaults.wait_limit);
}

}  // namespace
}  // namespace velmora::updater
