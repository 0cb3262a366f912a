// The client against servers that keep a transfer alive without moving it: every one of them ends in a
// failed transfer within the limits, never a hang. Linux only for now: the misbehaving server is written on
// POSIX sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velmora/net/http_client.h"
#include "velmora/testing/hostile_server.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::HostileReply;
using velmora::testing::HostileRequest;
using velmora::testing::HostileServer;

// 1 KiB per second is the floor here; each server below stays well inside the 2 s wait for the next byte.
ClientSettings strict_settings() {
    ClientSettings settings;
    settings.wait_limit = 2000ms;
    settings.minimum_rate = MinimumRate{1024, 1000ms};
    return settings;
}

TEST(HostileTransfer, TransfersUnderTheMinimumRateFail) {
    // `expected` tells how far the response got: body once the final head has arrived, request
    // while it is still awaited.
    struct Case {
        const char* name;
        std::function<void(HostileReply&)> answer;
        FailureKind expected;
    };
    // All three send far less than the floor of 1024 bytes per second: about 10 for the single
    // bytes, 37 for the 11-byte header lines and 90 for the 27-byte interim responses.
    const std::vector<Case> cases = {
        {"body a byte every 100 ms",
         [](HostileReply& reply) {
             // At ten bytes a second the promised 100000 bytes would take well over two hours, so
             // the transfer cannot end by completing.
             if (reply.head(200, "OK", {{"Content-Length", "100000"}})) {
                 while (reply.write("x") && reply.pause(100ms)) {
                 }
             }
         },
         FailureKind::body},
        {"a header line every 300 ms",
         [](HostileReply& reply) {
             // The blank line that closes the head is never sent, so the client keeps waiting for
             // a response to begin.
             if (reply.write("HTTP/1.1 200 OK\r\n")) {
                 while (reply.write("X-Slow: 1\r\n") && reply.pause(300ms)) {
                 }
             }
         },
         FailureKind::request},
        {"interim responses every 300 ms, never the final one",
         [](HostileReply& reply) {
             // Each 102 is a complete head, but HTTP allows any number of interim responses before
             // the final one. Their arrival must not count as the answer.
             while (reply.write("HTTP/1.1 102 Processing\r\n\r\n") && reply.pause(300ms)) {
             }
         },
         FailureKind::request},
    };
    for (const auto& c : cases) {
        // The handler refers to the case by reference; the server lives only within this pass of
        // the loop, so the case outlasts it.
        HostileServer server([&c](const HostileRequest&, HostileReply& reply) {
            c.answer(reply);
            reply.close();
        });
        HttpClient client(strict_settings());
        std::uint64_t received = 0;
        const auto result = client.get(
            server.url("/slow"), [](const ResponseHead&) { return true; },
            [&received](std::span<const std::byte> piece) {
                received += piece.size();
                return true;
            });
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().code, c.expected) << c.name;
        // Also a loose bound on time: at one byte per 100 ms, 1024 bytes would take about 102 s.
        // In the two header cases no body byte is due at all.
        EXPECT_LT(received, 1024u) << c.name;
    }
}

TEST(HostileTransfer, SteadyTransferAboveTheRateKeepsGoingUntilItEnds) {
    // 2 KiB every 500 ms for 3 s: slow, but above the floor all along.
    HostileServer server([](const HostileRequest&, HostileReply& reply) {
        const std::string piece(2048, 'p');
        // The body is sent only if the head went out. Six pieces of 2048 bytes make 12288, and one
        // piece per 500 ms is 4096 bytes per second, four times the floor.
        reply.head(200, "OK", {{"Content-Length", std::to_string(piece.size() * 6)}}) &&
            reply.drip(std::string(piece.size() * 6, 'p'), piece.size(), 500ms);
    });
    HttpClient client(strict_settings());
    std::uint64_t received = 0;
    const auto response = client.get(
        server.url("/steady"), [](const ResponseHead&) { return true; },
        [&received](std::span<const std::byte> piece) {
            received += piece.size();
            return true;
        });
    ASSERT_TRUE(response.has_value()) << response.error().text;
    // The full count shows that the body was not cut short by the rate check.
    EXPECT_EQ(received, 2048u * 6);
}

TEST(HostileTransfer, OverallLimitEndsARequestThatKeepsMoving) {
    HostileServer server([](const HostileRequest&, HostileReply& reply) {
        // 4096 bytes every 100 ms is about 40 times the floor, and the whole body would take some
        // 40 minutes. Neither the rate nor the wait for the next byte can end this transfer, which
        // leaves the overall limit of 1.5 s.
        if (reply.head(200, "OK", {{"Content-Length", "100000000"}})) {
            while (reply.write(std::string(4096, 'm')) && reply.pause(100ms)) {
            }
        }
        reply.close();
    });
    ClientSettings settings = strict_settings();
    settings.overall_limit = 1500ms;
    HttpClient client(settings);
    const auto response = client.get(
        server.url("/forever"), [](const ResponseHead&) { return true; },
        [](std::span<const std::byte>) { return true; });
    ASSERT_FALSE(response.has_value());
    // The head arrived long before the limit, so running out of time counts as a body failure.
    EXPECT_EQ(response.error().code, FailureKind::body);
    EXPECT_EQ(response.error().text,
              "request or response body error for url (" + server.url("/forever") + ")");
}

}  // namespace
}  // namespace velmora::net
