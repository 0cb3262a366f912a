#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include "velmora/platform/process.h"
#include "velmora/platform/system_error.h"

extern char** environ;

namespace velmora::platform {

namespace {

class FileActions {
  public:
    FileActions() { status_ = posix_spawn_file_actions_init(&actions_); }
    ~FileActions() {
        if (status_ == 0) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    int status_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { status_ = posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (status_ == 0) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
    int status_;
};

// The child is never waited for by the launcher, yet it must not stay a zombie. A SIGCHLD
// handler or SIG_IGN would be process-wide and would fight GLib's own child watches, and a
// double spawn through an intermediate would lose the start error, which glibc's posix_spawn
// reports synchronously (ENOENT, EACCES, a failed chdir). So each child gets a small detached
// thread that waits for that one pid and nothing else. If no thread can be made, the child is
// reaped when the launcher ends instead.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
        // No thread could be made: the child is reaped when the launcher ends.
    }
}

}  // namespace

std::expected<void, velmora::Error> SystemProcessSpawner::spawn(const ProcessRequest& request) {
    if (auto accepted = refuse_nul_values(request); !accepted) {
        return accepted;
    }

    std::string program = request.program;
    const bool is_path = !request.search_path || program.find('/') != std::string::npos;
    if (!request.working_dir.empty() && is_path && !program.empty() && program.front() != '/') {
        // The change of folder happens before the program is looked up; a relative path must keep
        // meaning what it meant to the caller.
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(program, error);
        if (error) {
            return std::unexpected(system_failure(error.value()));
        }
        program = absolute.string();
    }

    FileActions actions;
    if (actions.status() != 0) {
        return std::unexpected(system_failure(actions.status()));
    }
    if (!request.working_dir.empty()) {
        if (const int status =
                posix_spawn_file_actions_addchdir_np(actions.get(), request.working_dir.c_str());
            status != 0) {
            return std::unexpected(system_failure(status));
        }
    }

    // The launcher's own signal mask (GLib and thread pools block some) is not the game's.
    SpawnAttributes attributes;
    if (attributes.status() != 0) {
        return std::unexpected(system_failure(attributes.status()));
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (const int status = posix_spawnattr_setsigmask(attributes.get(), &empty_mask); status != 0) {
        return std::unexpected(system_failure(status));
    }
    if (const int status = posix_spawnattr_setsigdefault(attributes.get(), &default_signals); status != 0) {
        return std::unexpected(system_failure(status));
    }
    if (const int status = posix_spawnattr_setflags(
            attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        status != 0) {
        return std::unexpected(system_failure(status));
    }

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const std::string& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int status =
        request.search_path
            ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ)
            : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (status != 0) {
        return std::unexpected(system_failure(status));
    }
    reap_in_background(pid);
    return {};
}

}  // namespace velmora::platform
