/*
 * Runs a private nginx for the benchmarks and reads back what it served. The constructor writes a
 * configuration into the state folder, spawns nginx and returns once the port accepts connections;
 * a failed start is tried again on a fresh port, and the destructor stops the child. To count
 * response bytes, the result of body_bytes_log has to go into the constructor before the start,
 * and take_logged_bytes is then called with the same log path.
 */
#include "nginx_server.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {

constexpr int kStartAttempts = 5;
// Bounds one attempt, so five failed attempts can take about 25 seconds before the constructor
// throws. The destructor borrows the same limit for the shutdown.
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Replaces the whole file on each call, since the port changes between attempts. The stream is
// flushed and closed on return, so nginx finds the file complete when it is spawned afterwards.
void write_config(const fs::path& state_dir, const fs::path& root, std::uint16_t port,
                  const NginxExtras& extras) {
    const std::string state = state_dir.string();
    std::ofstream config(state_dir / "nginx.conf");
    // Without "daemon off" the spawned process would fork and exit at once, and pid_ would no
    // longer name the server.
    config << "daemon off;\n"
              "master_process off;\n"
              "worker_processes 1;\n"
              "pid "
           << state << "/nginx.pid;\n"
           << "error_log " << state << "/error.log warn;\n"
           << "events { worker_connections 4096; }\n"
              "http {\n"
              "    access_log off;\n"
              "    client_body_temp_path "
           << state << "/client_body;\n"
           << "    proxy_temp_path " << state << "/proxy;\n"
           << "    fastcgi_temp_path " << state << "/fastcgi;\n"
           << "    uwsgi_temp_path " << state << "/uwsgi;\n"
           << "    scgi_temp_path " << state << "/scgi;\n"
           << "    default_type application/octet-stream;\n"
              "    sendfile on;\n"
              "    tcp_nopush on;\n"
              "    keepalive_requests 1000000;\n"
              "    keepalive_timeout 120s;\n"
           << extras.http << "    server {\n"
           << "        listen 127.0.0.1:" << port << (extras.listen.empty() ? "" : " ") << extras.listen
           << ";\n"
           << "        root " << root.string() << ";\n"
           << extras.server
           << "    }\n"
              "}\n";
}

// WNOHANG makes waitpid return 0 at once while the child runs. A result equal to pid means that
// the child has ended and that this very call has reaped it.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

NginxExtras body_bytes_log(const fs::path& log) {
    NginxExtras extras;
    extras.http = "    log_format bytes '$body_bytes_sent';\n";
    extras.server = "        access_log " + log.string() + " bytes;\n";  // the http level turns logs off
    return extras;
}

// A missing log gives 0, and a line that does not start with a number adds 0, because from_chars
// then leaves value untouched. Call it with no requests in flight: reading and clearing are two
// steps.
std::uint64_t take_logged_bytes(const fs::path& log) {
    std::uint64_t total = 0;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::uint64_t value = 0;
        std::from_chars(line.data(), line.data() + line.size(), value);
        total += value;
    }
    // Opening with trunc is what empties the file. nginx keeps its own descriptor open in append
    // mode, so its next line lands at the new start.
    const std::ofstream truncated(log, std::ios::trunc);
    return total;
}

fs::path find_on_path(std::string_view program) {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            fs::path candidate = fs::path(rest.substr(0, colon)) / program;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            // The test for npos matters: npos + 1 wraps to 0, and substr(0) would give the last
            // entry again without end.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return {};
}

fs::path find_nginx() {
    fs::path found = find_on_path("nginx");
    if (found.empty() && access("/usr/sbin/nginx", X_OK) == 0) {
        found = "/usr/sbin/nginx";
    }
    return found;
}

NginxServer::NginxServer(const fs::path& state_dir, const fs::path& root, const NginxExtras& extras) {
    const fs::path nginx = find_nginx();
    if (nginx.empty()) {
        throw std::runtime_error("nginx not found (Debian package nginx)");
    }
    fs::create_directories(state_dir);
    const std::string config = (state_dir / "nginx.conf").string();
    const std::string prefix = state_dir.string() + "/";
    const std::string error_log = (state_dir / "error.log").string();
    std::vector<std::string> arguments = {nginx.string(), "-p", prefix, "-c", config, "-e", error_log};
    // These pointers refer to the strings in arguments, which must stay alive and unchanged until
    // the last spawn.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // Another program may take the port between free_port() and nginx's bind: then try another one.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = free_port();
        write_config(state_dir, root, port_, extras);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + nginx.string());
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(port_)) {
                return;
            }
            if (exited(pid_)) {
                break;
            }
            std::this_thread::sleep_for(kPoll);
        }
        if (!exited(pid_)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    throw std::runtime_error("nginx did not start; see " + error_log);
}

NginxServer::~NginxServer() {
    // kill() takes -1 as every process the caller may signal and 0 as its own process group, so
    // neither value may reach it.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGQUIT);  // finish the requests in hand, then stop
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(pid_)) {
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace velmora::bench
