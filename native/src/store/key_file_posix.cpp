/*
 * Keeps the sealing key as raw bytes in a file of its own. A request reads the file first and
 * turns to creation only when there is none; both paths leave their outcome in one error field,
 * which is how an absent file is told from a damaged one. Creation prepares a complete temporary
 * file and then links it to the final name.
 */
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "file_descriptor_posix.h"
#include "file_replace.h"
#include "velmora/platform/system_error.h"
#include "velmora/store/protection.h"

namespace velmora::store {

namespace {

class KeyFileProvider final : public KeyProvider {
  public:
    KeyFileProvider(std::filesystem::path file, bool announce)
        : file_(std::move(file)), announce_(announce) {}

    std::expected<Key, std::string> key() override {
        auto existing = read_key();
        // Only a missing file leads to creation. A damaged or unreadable one is reported and left
        // in place, because a new key could not open values sealed with the old one.
        if (!existing.has_value() && errno_ == ENOENT) {
            existing = create_key();
        }
        // A failed attempt stops before the exchange, so the notice stays pending until a key is
        // really given, and is then printed once.
        if (existing.has_value() && std::exchange(announce_, false)) {
            std::fprintf(
                stderr,
                "velmora: no Secret Service answered; the key that protects the saved session is kept "
                "in %s (readable by this user only)\n",
                file_.c_str());
        }
        return existing;
    }

  private:
    std::expected<Key, std::string> fail(const std::string& what, int code) {
        errno_ = code;
        return std::unexpected("key file " + what + ": " + platform::system_error_text(code));
    }

    std::expected<Key, std::string> read_key() {
        // With O_NOFOLLOW a symbolic link at this path makes the open fail with a code other than
        // ENOENT, so it is reported and no key is created.
        FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            return fail("cannot be read", errno);
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            return fail("cannot be read", errno);
        }
        Key key{};
        if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(key.size()) ||
            ::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
            // Must differ from ENOENT, or key() would go on to create_key() instead of reporting
            // the damage.
            errno_ = EINVAL;
            return std::unexpected("key file is damaged: " + file_.string());
        }
        errno_ = 0;
        return key;
    }

    // Written under a temporary name and linked into place, so a reader never sees a partial key and
    // two launchers starting together agree on the one that was linked first.
    std::expected<Key, std::string> create_key() {
        std::error_code error;
        std::filesystem::create_directories(file_.parent_path(), error);
        if (error) {
            return fail("folder cannot be created", error.value());
        }
        make_folder_private(file_.parent_path());
        Key key{};
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
            errno_ = EIO;
            return std::unexpected("no random key available");
        }
        // The unlink clears a leftover from an earlier process with the same id, which O_EXCL
        // would otherwise refuse.
        std::string temporary = file_.string() + ".new-" + std::to_string(::getpid());
        (void)::unlink(temporary.c_str());
        FileDescriptor fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            return fail("cannot be created", errno);
        }
        // The creation mode is narrowed by the umask only; make sure nobody else may read it.
        if (::fchmod(fd.get(), 0600) != 0 ||
            !write_all(fd.get(), reinterpret_cast<const char*>(key.data()), key.size()) ||
            ::fsync(fd.get()) != 0 || fd.close() != 0) {
            const int code = errno;
            (void)::unlink(temporary.c_str());
            return fail("cannot be written", code);
        }
        // Unlike a rename, link() never replaces an existing file. If A and B both find no key and
        // A links first, B gets EEXIST and returns A's key through read_key(). The code is saved
        // before unlink() can overwrite errno.
        const int linked = ::link(temporary.c_str(), file_.c_str());
        const int code = errno;
        (void)::unlink(temporary.c_str());
        if (linked != 0) {
            return code == EEXIST ? read_key() : fail("cannot be created", code);
        }
        errno_ = 0;
        return key;
    }

    std::filesystem::path file_;
    bool announce_;
    // Outcome of the latest read_key() or create_key(): 0 on success, otherwise an errno value.
    int errno_ = 0;
};

}  // namespace

std::unique_ptr<KeyProvider> make_key_file_provider(std::filesystem::path file, bool announce_use) {
    return std::make_unique<KeyFileProvider>(std::move(file), announce_use);
}

}  // namespace velmora::store
