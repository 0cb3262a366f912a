#include "file_replace.h"

#include <system_error>

namespace velmora::store {

namespace fs = std::filesystem;

void remove_orphaned_temporaries(const fs::path& file, std::chrono::seconds min_age) {
    // Appended, not joined with +: GCC 12 warns falsely (-Wrestrict) where + inserts at the front of a
    // string.
    std::string prefix = ".";
    prefix += file.filename().string();
    prefix += ".tmp-";
    const auto newest_removed = fs::file_time_type::clock::now() - min_age;
    std::error_code error;
    for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (!it->path().filename().string().starts_with(prefix) || !it->is_regular_file(ignored) || ignored) {
            continue;
        }
        const auto written = it->last_write_time(ignored);
        if (!ignored && written < newest_removed) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace velmora::store
