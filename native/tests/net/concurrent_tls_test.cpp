// The concurrent client against a real HTTP/2 server over TLS (nginx, as the bench starts it): the
// transfers of a run share one connection as streams.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "velmora/net/concurrent_client.h"
#include "velmora/testing/temp_dir.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;

// Hands out one GET per file name, collecting each body under its name.
class FileRequests final : public RequestSource {
  public:
    // The base address comes without a trailing "/", because next() puts one before each name.
    FileRequests(std::string base, std::vector<std::string> names)
        : base_(std::move(base)), names_(std::move(names)) {}

    // Both callbacks keep a pointer to this object, so it must stay in place until the client has
    // finished with the requests. Each callback also holds its own copy of the name, which lets it
    // file its results correctly when transfers overlap.
    std::optional<Request> next() override {
        if (next_ == names_.size()) {
            return std::nullopt;
        }
        const std::string name = names_[next_++];
        Request request;
        request.url = base_ + "/" + name;
        // Pieces of different bodies can arrive interleaved; appending under the request's own
        // name keeps them apart.
        request.on_body = [this, name](std::span<const std::byte> piece) {
            bodies[name].append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        };
        // A transfer that ended without a response is stored as -1, which no HTTP status can
        // equal.
        request.on_end = [this, name](const std::expected<ResponseHead, velmora::Error>& outcome) {
            statuses[name] = outcome ? outcome->status : -1;
        };
        return request;
    }
    // True as soon as the last request is handed out, even if transfers are still under way.
    [[nodiscard]] bool exhausted() const override { return next_ == names_.size(); }

    std::map<std::string, std::string> bodies;
    std::map<std::string, long> statuses;

  private:
    std::string base_;
    std::vector<std::string> names_;
    // Index of the next name to hand out; it stops at names_.size().
    std::size_t next_ = 0;
};

// nginx serving `root` over TLS with HTTP/2, its certificate made for 127.0.0.1 on the spot, and an access
// log of each request's protocol and connection number.
class TlsServer {
  public:
    // The order matters: the folder must exist before openssl writes into it, and the key and
    // certificate must exist before nginx starts and loads them.
    explicit TlsServer(const fs::path& root) {
        fs::create_directories(state_);
        // The address is given as a subjectAltName because clients check an IP address against
        // that entry. With -nodes the key has no passphrase, so nginx can load it without asking.
        const std::string make_certificate =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            (state_ / "key.pem").string() + "' -out '" + certificate() + "' 2>/dev/null";
        if (std::system(make_certificate.c_str()) != 0) {
            throw std::runtime_error("openssl could not make a certificate");
        }
        nginx_.emplace(
            state_, root,
            bench::NginxExtras{"ssl http2", "    log_format streams '$server_protocol $connection';\n",
                               "        ssl_certificate " + certificate() +
                                   ";\n        ssl_certificate_key " + (state_ / "key.pem").string() +
                                   ";\n        access_log " + access_log() + " streams;\n"});
    }

    [[nodiscard]] std::string base() const { return "https://127.0.0.1:" + std::to_string(nginx_->port()); }
    // The certificate is self-signed, so this same file also serves as the authority a client
    // needs to accept the server.
    [[nodiscard]] std::string certificate() const { return (state_ / "cert.pem").string(); }
    [[nodiscard]] std::string access_log() const { return (state_ / "access.log").string(); }

  private:
    // Declaration order counts: state_ is built from temp_, and nginx_ is destroyed before the
    // folder it works in.
    testing::TempDir temp_;
    fs::path state_ = temp_.path() / "nginx";
    std::optional<bench::NginxServer> nginx_;
};

class ConcurrentClientTls : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the tests can use server_ without
    // checking that it holds a value.
    void SetUp() override {
        if (bench::find_nginx().empty()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        server_.emplace(temp_.path());
    }

    // The folder nginx serves. The key, certificate and log lie in the server's own temporary
    // folder, outside what is served.
    testing::TempDir temp_;
    std::optional<TlsServer> server_;
};

TEST_F(ConcurrentClientTls, TransfersShareOneHttp2ConnectionWhenTheServerOffersIt) {
    std::vector<std::string> names;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Each file has its own letter and length, from 40000 times "a" in f0 to 40011 times "l"
        // in f11, so bytes that end up in the wrong body or go missing show in the comparison.
        contents[name] = std::string(std::size_t{40000} + i, static_cast<char>('a' + i));
        std::ofstream(temp_.path() / name, std::ios::binary) << contents[name];
        names.push_back(name);
    }
    ClientSettings settings;
    settings.certificate_authorities = server_->certificate();
    ConcurrentClient client(settings, 6);
    FileRequests requests(server_->base(), names);
    client.run(requests);

    for (const auto& name : names) {
        // A request whose end was never reported has no entry, and the lookup then gives 0, which
        // fails here as well.
        EXPECT_EQ(requests.statuses[name], 200) << name;
        EXPECT_EQ(requests.bodies[name], contents[name]) << name;
    }
    std::ifstream log(server_->access_log());
    std::set<std::string> protocols;
    std::set<std::string> connections;
    std::size_t lines = 0;
    // A log line is two words, such as "HTTP/2.0 1", so each pass reads one request. The count is
    // raised only after a complete pair.
    for (std::string protocol, connection; log >> protocol >> connection; ++lines) {
        protocols.insert(protocol);
        connections.insert(connection);
    }
    EXPECT_EQ(lines, names.size());
    EXPECT_EQ(protocols, (std::set<std::string>{"HTTP/2.0"}));
    // The connection number is the same for all twelve requests only if they travelled over a
    // single connection.
    EXPECT_EQ(connections.size(), 1U);
}

TEST_F(ConcurrentClientTls, ServerThatNoKnownAuthorityVouchesForIsRefused) {
    // The system's authorities do not know a certificate made a moment ago.
    ConcurrentClient client(ClientSettings{}, 6);
    // The handshake fails before any response exists, so the failure is of the request kind and
    // not the body kind.
    const auto reply = client.get(server_->base() + "/", {}, {});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, FailureKind::request);
}

}  // namespace
}  // namespace velmora::net
