#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "file_descriptor_posix.h"
#include "file_replace.h"
#include "velmora/platform/system_error.h"

namespace velmora::store {

namespace {

std::string random_suffix() {
    std::random_device source;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string suffix(8, '0');
    for (char& c : suffix) {
        c = "0123456789abcdef"[digit(source)];
    }
    return suffix;
}

std::unexpected<std::string> failure(int code) {
    return std::unexpected(platform::system_error_text(code));
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& file,
                                                       std::string_view content) {
    const std::filesystem::path folder = file.parent_path();
    std::string temporary;
    FileDescriptor fd;
    int open_error = EEXIST;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        // Appended, not joined with +: GCC 12 warns falsely (-Wrestrict) where + inserts at the front of a
        // string.
        std::string name = ".";
        name += file.filename().string();
        name += ".tmp-";
        name += random_suffix();
        temporary = (folder / name).string();
        // The store holds a signed-in session: for the user alone (the umask can only narrow it further).
        const int opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (opened < 0) {
            open_error = errno;
            if (open_error != EEXIST) {
                break;
            }
            continue;
        }
        fd = FileDescriptor(opened);
    }
    if (!fd.valid()) {
        return failure(open_error);
    }
    if (!write_all(fd.get(), content.data(), content.size()) || ::fsync(fd.get()) != 0 || fd.close() != 0 ||
        ::rename(temporary.c_str(), file.c_str()) != 0) {
        const int code = errno;
        (void)::unlink(temporary.c_str());
        return failure(code);
    }
    // Make the rename itself durable; the data is already safe, so a failure here is not reported.
    FileDescriptor folder_fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.valid()) {
        (void)::fsync(folder_fd.get());
    }
    return {};
}

void make_folder_private(const std::filesystem::path& folder) {
    (void)::chmod(folder.c_str(), 0700);
}

}  // namespace velmora::store
