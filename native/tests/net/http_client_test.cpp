/*
 * Drives an HttpClient against a real server in the test process and checks both outcomes of a
 * request: a head with its body, or an error with a kind, a text and a cause. Tests on the fixture
 * add their routes through server.server() first and only then call server.url(), because that
 * call makes the server listen and closes it to new routes. get hands the head and the body pieces
 * to callbacks and its limit covers a single wait, while get_all gathers the body and is held to
 * the limit as a whole. The kind of an error tells how far the exchange had come when it failed.
 */
#include "velmora/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "test_http_server.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TestHttpServer;

// Copies the piece into a string of its own, so the text outlives the callback that was lent the
// span. The length comes from the span, so zero bytes in a body do not cut it short.
std::string as_text(std::span<const std::byte> piece) {
    return {reinterpret_cast<const char*>(piece.data()), piece.size()};
}

// One second keeps the timeout tests short and still leaves room on both sides: the handlers that
// hang would do so for 10 s, and the slow steady one pauses for only 250 ms at a time.
ClientSettings quick_settings() {
    ClientSettings settings;
    settings.wait_limit = 1000ms;
    return settings;
}

TEST(StatusText, GivesCodeAndStandardPhrase) {
    // 299 and 599 have no standard phrase. They show that the number is kept and a fixed
    // placeholder follows it.
    const std::vector<std::pair<long, std::string>> cases = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(status_text(status), text) << status;
    }
    // The lookup itself answers an unknown code with empty text, so the placeholder in the table
    // above is put in by status_text.
    EXPECT_TRUE(reason_phrase(299).empty());
}

// The text is the phrase of the kind, followed by the address in brackets only if there is one:
// the rows with an empty url end after the phrase. The cause stays in its own field and never
// shows in these texts.
TEST(FailureDescription, NamesTheAddressWhenThereIsOne) {
    const std::vector<std::tuple<FailureKind, std::string, std::string>> cases = {
        {FailureKind::builder, "", "builder error"},
        {FailureKind::request, "http://h:8080/m.json",
         "error sending request for url (http://h:8080/m.json)"},
        {FailureKind::redirect, "http://h/r", "error following redirect for url (http://h/r)"},
        {FailureKind::body, "http://h/f", "request or response body error for url (http://h/f)"},
        {FailureKind::decode, "", "error decoding response body"},
        {FailureKind::upgrade, "http://h/", "error upgrading connection for url (http://h/)"},
    };
    for (const auto& [kind, url, text] : cases) {
        const velmora::Error error = failure(kind, url, "cause");
        EXPECT_EQ(error.text, text);
        EXPECT_EQ(error.code, kind);
        // The message of the code is the bare phrase, so it stays the same for a kind whatever
        // address failed.
        EXPECT_EQ(error.code.message(), phrase(kind));
        EXPECT_EQ(error.cause, "cause");
    }
}

// GoogleTest builds a new fixture for each test, so every test has its own server, port and
// routes, and the server is stopped when the fixture is destroyed.
class HttpClientTest : public ::testing::Test {
  protected:
    TestHttpServer server;
};

TEST_F(HttpClientTest, CollectsBodyStatusAndHeaders) {
    server.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Patch-Set", "r42");
        res.set_content("{\"a\":1}", "application/json");
    });
    HttpClient client(quick_settings());
    const auto reply = client.get_all(server.url("/doc"));
    // Stops the test here on failure, since the lines below read value(), which a failed result
    // does not have.
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply.value().head.status, 200);
    EXPECT_TRUE(reply.value().head.success());
    EXPECT_EQ(reply.value().body, "{\"a\":1}");
    // The route set this header as X-Patch-Set. Asking in lower case shows that the spelling the
    // server chose does not matter to the lookup.
    EXPECT_EQ(reply.value().head.header("x-patch-set"), "r42");
    EXPECT_EQ(reply.value().head.header("content-type"), "application/json");
    // The body {"a":1} is seven bytes long.
    EXPECT_EQ(reply.value().head.content_length(), 7u);
    // Without a redirect the head names the address that was asked for; after redirects it names
    // the last one reached.
    EXPECT_EQ(reply.value().head.url, server.url("/doc"));
}

// has_value() says only that a reply arrived. A caller that needs a good status must ask success()
// as well, as the 404 here comes with its head and body intact.
TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAFailure) {
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nothing here", "text/plain");
    });
    HttpClient client(quick_settings());
    const auto reply = client.get_all(server.url("/missing"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value().head.status, 404);
    EXPECT_FALSE(reply.value().head.success());
    EXPECT_EQ(reply.value().body, "nothing here");
}

TEST_F(HttpClientTest, StreamsTheBodyAfterTheHead) {
    // 204817 bytes: the extra 17 keep the length from being a multiple of a round buffer size, so
    // a short last piece has to arrive too.
    const std::string content(200 * 1024 + 17, 'x');
    server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, "application/octet-stream");
    });
    HttpClient client(quick_settings());
    std::vector<std::string> order;
    std::string received;
    std::size_t largest_piece = 0;
    const auto reply = client.get(
        server.url("/big"),
        [&](const ResponseHead& head) {
            order.push_back("head " + std::to_string(head.status));
            return true;
        },
        [&](std::span<const std::byte> piece) {
            // The list holds one entry just after the head, so the first piece to follow adds
            // "body" and later pieces add nothing, however many the transfer is split into.
            if (order.size() == 1) {
                order.emplace_back("body");
            }
            largest_piece = std::max(largest_piece, piece.size());
            received += as_text(piece);
            return true;
        });
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(order, (std::vector<std::string>{"head 200", "body"}));
    EXPECT_EQ(received, content);
    // How the body is split is left open; only the upper bound on a piece is promised to the
    // callback.
    EXPECT_LE(largest_piece, kMaxPiece);
}

// Returning false from either callback ends the transfer without making it a failure: get still
// returns the head.
TEST_F(HttpClientTest, CallerMayStopAtTheHeadOrInTheBody) {
    server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // The status makes head.success() false, which is what the first head callback returns to
        // stop before the body.
        res.status = 500;
        res.set_content(std::string(100000, 'e'), "text/plain");
    });
    HttpClient client(quick_settings());
    bool body_seen = false;
    const auto at_head = client.get(
        server.url("/big"), [](const ResponseHead& head) { return head.success(); },
        [&](std::span<const std::byte>) {
            body_seen = true;
            return true;
        });
    ASSERT_TRUE(at_head.has_value());
    EXPECT_EQ(at_head.value().status, 500);
    EXPECT_FALSE(body_seen);

    std::size_t pieces = 0;
    // An empty head callback is allowed and counts as consent, so the body is delivered here even
    // though the status is 500.
    const auto in_body = client.get(server.url("/big"), {}, [&](std::span<const std::byte>) {
        ++pieces;
        return false;
    });
    ASSERT_TRUE(in_body.has_value());
    // No further piece may follow the one that was refused.
    EXPECT_EQ(pieces, 1u);
}

TEST_F(HttpClientTest, ExceptionFromACallbackReachesTheCaller) {
    server.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("abc", "text/plain");
    });
    HttpClient client(quick_settings());
    // The exception must leave get with its own type and not be turned into an error value, so a
    // caller can tell a failing sink from a failing transfer.
    EXPECT_THROW(
        (void)client.get(server.url("/doc"), {},
                         [](std::span<const std::byte>) -> bool { throw std::runtime_error("sink"); }),
        std::runtime_error);
    // The client stays usable.
    EXPECT_TRUE(client.get_all(server.url("/doc")).has_value());
}

TEST_F(HttpClientTest, SendsNoUserAgentUnlessConfigured) {
    std::vector<std::string> agents;
    std::vector<std::string> accepts;
    server.server().Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
        // The marker tells a request without the header apart from one that sends it empty.
        agents.push_back(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>");
        accepts.push_back(req.get_header_value("Accept"));
        res.set_content("ok", "text/plain");
    });
    // The handler appends one entry per request, so the order of the calls fixes the indexes
    // below: 0 is the plain client, 1 the configured one, 2 the configured one with a header given
    // for that request.
    HttpClient plain(quick_settings());
    ASSERT_TRUE(plain.get_all(server.url("/who")).has_value());

    ClientSettings settings = quick_settings();
    settings.user_agent = "velmora-updater/0.1.0";
    settings.headers = {{"Accept", "application/json"}};
    HttpClient configured(settings);
    ASSERT_TRUE(configured.get_all(server.url("/who")).has_value());
    ASSERT_TRUE(configured.get_all(server.url("/who"), {{"Accept", "application/octet-stream"}}).has_value());

    // The third entry shows that headers given for one request leave the client's user agent in
    // place.
    EXPECT_EQ(agents, (std::vector<std::string>{"<none>", "velmora-updater/0.1.0", "velmora-updater/0.1.0"}));
    EXPECT_EQ(accepts[1], "application/json");
    // A request's own header takes the place of the client's.
    EXPECT_EQ(accepts[2], "application/octet-stream");
}

TEST_F(HttpClientTest, ReusesOneConnectionForSuccessiveRequests) {
    // The remote port tells connections apart. Requests over the same connection add the same
    // number, so the set keeps one entry for all five. The test server allows 1000 requests per
    // connection and so does not end it early.
    std::set<int> client_ports;
    server.server().Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
        client_ports.insert(req.remote_port);
        res.set_content("n", "text/plain");
    });
    HttpClient client(quick_settings());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.get_all(server.url("/n")).has_value());
    }
    EXPECT_EQ(client_ports.size(), 1u);
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void serve_redirect_chain(TestHttpServer& server) {
    // The number in the path is the count of redirects still to follow: /hop/2 leads to /hop/1 and
    // then to /hop/0, which answers after two redirects.
    server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("arrived", "text/plain");
            return;
        }
        res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    });
}

// quick_settings leaves max_redirects alone, so this pins the default limit of ten.
TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    serve_redirect_chain(server);
    HttpClient client(quick_settings());

    const auto ten = client.get_all(server.url("/hop/10"));
    ASSERT_TRUE(ten.has_value()) << ten.error().text;
    EXPECT_EQ(ten.value().body, "arrived");
    EXPECT_EQ(ten.value().head.url, server.url("/hop/0"));

    // Ten redirects lead from /hop/11 to /hop/1, whose answer would be the eleventh. The error
    // therefore names /hop/1, the address that asked for one redirect too many, and not the
    // address the caller gave.
    const auto eleven = client.get_all(server.url("/hop/11"));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_EQ(eleven.error().code, FailureKind::redirect);
    EXPECT_EQ(eleven.error().text, "error following redirect for url (" + server.url("/hop/1") + ")");
}

TEST_F(HttpClientTest, RedirectLimitIsASetting) {
    serve_redirect_chain(server);
    ClientSettings settings = quick_settings();
    // With a limit of 2, /hop/2 just fits and /hop/3 needs one redirect more than allowed.
    settings.max_redirects = 2;
    HttpClient client(settings);
    EXPECT_TRUE(client.get_all(server.url("/hop/2")).has_value());
    const auto three = client.get_all(server.url("/hop/3"));
    ASSERT_FALSE(three.has_value());
    EXPECT_EQ(three.error().code, FailureKind::redirect);
}

// A connection that is never made counts as a failure to send, the same kind as a server that
// gives no head in time.
TEST(HttpClientFailure, RefusedConnectionIsASendingError) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(velmora::testing::refused_port()) + "/m.json";
    HttpClient client(quick_settings());
    const auto reply = client.get_all(url);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, FailureKind::request);
    EXPECT_EQ(reply.error().text, "error sending request for url (" + url + ")");
    // Only the presence of a cause is checked, as its wording depends on the system and the
    // library below.
    EXPECT_FALSE(reply.error().cause.empty());
}

TEST(HttpClientFailure, AddressThatIsNoRequestIsABuilderError) {
    HttpClient client(quick_settings());
    // A scheme other than HTTP, an IPv6 host without its closing bracket, and text without a
    // scheme. Each is refused as an address, so no server is needed, and the text names no url.
    for (const std::string url : {"ftp://127.0.0.1/file", "http://[::1/x", "not a url"}) {
        const auto reply = client.get_all(url);
        ASSERT_FALSE(reply.has_value()) << url;
        EXPECT_EQ(reply.error().code, FailureKind::builder) << url;
        EXPECT_EQ(reply.error().text, "builder error") << url;
    }
}

TEST_F(HttpClientTest, BodyThatBreaksOffIsABodyError) {
    server.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The reply announces 100000 bytes. The provider is called at offset 0 and sends half,
        // then is called again at offset 50000 and returns false, which makes the server close the
        // connection with the other half owed.
        res.set_content_provider(100000, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;  // drop the connection part way
                                     }
                                     const std::string half(50000, 'h');
                                     sink.write(half.data(), half.size());
                                     return true;
                                 });
    });
    HttpClient client(quick_settings());
    bool head_seen = false;
    std::size_t received = 0;
    const auto reply = client.get(
        server.url("/cut"),
        [&](const ResponseHead&) {
            head_seen = true;
            return true;
        },
        [&](std::span<const std::byte> piece) {
            received += piece.size();
            return true;
        });
    ASSERT_FALSE(reply.has_value());
    // The head was delivered before the break, which is why the failure is of the body kind and
    // not of the request kind.
    EXPECT_TRUE(head_seen);
    EXPECT_EQ(reply.error().code, FailureKind::body);
    EXPECT_EQ(reply.error().text, "request or response body error for url (" + server.url("/cut") + ")");
    // How much of the first half is handed on before the break is noticed is left open.
    EXPECT_LT(received, 100000u);
}

TEST_F(HttpClientTest, ServerSilentBeforeTheHeadHitsTheWaitLimit) {
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // The wait also ends when the server stops, so tearing down the fixture does not last the
        // full 10 s.
        server.wait_or_stop(10s);
        res.set_content("late", "text/plain");
    });
    HttpClient client(quick_settings());
    // The steady clock is not moved by changes to the system time, which could otherwise spoil the
    // measured span.
    const auto started = std::chrono::steady_clock::now();
    const auto reply = client.get_all(server.url("/stall"));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, FailureKind::request);
    EXPECT_EQ(reply.error().text, "error sending request for url (" + server.url("/stall") + ")");
    // 8 s lies well above the 1 s limit, to allow for a slow machine, and below the 10 s the
    // handler would take.
    EXPECT_LT(waited, 8s);  // bounded by the limit, not by the server
}

TEST_F(HttpClientTest, BodyThatGoesSilentHitsTheWaitLimit) {
    server.server().Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
        // Ten of the 1000 announced bytes arrive and then nothing, so the wait for the next read
        // runs out after the head was received.
        res.set_content_provider(1000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         server.wait_or_stop(10s);
                                         return false;
                                     }
                                     sink.write("0123456789", 10);
                                     return true;
                                 });
    });
    HttpClient client(quick_settings());
    const auto reply =
        client.get(server.url("/stall-body"), {}, [](std::span<const std::byte>) { return true; });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, FailureKind::body);
}

TEST_F(HttpClientTest, SlowSteadyBodyPassesPerReadButNotAsAWhole) {
    // Ten pieces 250 ms apart: no single wait reaches the 1 s limit, the whole body does.
    server.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        // Each call sends one byte. Only offsets 1 to 9 pause, so the body takes nine waits of 250
        // ms, about 2.25 s and more than twice the limit.
        res.set_content_provider(10, "text/plain",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         server.wait_or_stop(250ms);
                                     }
                                     sink.write("t", 1);
                                     return true;
                                 });
    });
    HttpClient client(quick_settings());
    std::string body;
    const auto per_read = client.get(server.url("/trickle"), {}, [&](std::span<const std::byte> piece) {
        body += as_text(piece);
        return true;
    });
    ASSERT_TRUE(per_read.has_value()) << per_read.error().text;
    EXPECT_EQ(body, "tttttttttt");

    // The same route fails here because get_all counts the time of the whole body. The head had
    // arrived in time, so the kind is body.
    const auto whole = client.get_all(server.url("/trickle"));
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().code, FailureKind::body);
}

}  // namespace
}  // namespace velmora::net
