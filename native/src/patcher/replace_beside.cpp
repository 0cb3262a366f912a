#include "replace_beside.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

bool replace_beside(const fs::path& file, bool flush,
                    const std::function<bool(platform::File&, std::error_code&)>& write,
                    std::error_code& error) {
    fs::path beside = file;
    beside += std::string(kReplacementSuffix);
    fs::remove(beside, error);
    error.clear();
    platform::File out = platform::File::create_new(beside, error);
    if (out.is_open() && write(out, error) && (!flush || out.sync(error)) && out.close(error)) {
        fs::rename(beside, file, error);
        if (!error) {
            return true;
        }
    }
    std::error_code ignored;
    fs::remove(beside, ignored);
    return false;
}

}  // namespace velmora::patcher
