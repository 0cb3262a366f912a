/*
 * Seals and opens stored values with Windows DPAPI, which manages the key itself. Both methods
 * wrap their input in a blob, let the system allocate the output and copy that into a string.
 */
#include <windows.h>
// windows.h first: dpapi.h depends on it.
#include <dpapi.h>

#include <memory>

#include "velmora/platform/system_error.h"
#include "velmora/store/protection.h"

namespace velmora::store {

namespace {

// Memory that CryptProtectData / CryptUnprotectData hand back, freed with LocalFree.
struct LocalMemoryDeleter {
    void operator()(BYTE* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<BYTE, LocalMemoryDeleter>;

// Borrows the bytes, so they must outlive the blob. The const_cast is there because DATA_BLOB has
// no const form; DPAPI only reads its input.
DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// DPAPI in current-user scope: only the same Windows user on the same profile can open the data.
class DpapiProtector final : public ValueProtector {
  public:
    std::expected<std::string, std::string> seal(std::string_view plain) override {
        DATA_BLOB input = blob_of(plain);
        DATA_BLOB output{};
        // With UI forbidden, a call that would need a prompt fails instead of waiting for the
        // user.
        if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &output)) {
            return std::unexpected(platform::system_error_text(platform::last_system_error()));
        }
        // Owned before the copy, so the memory is freed even if building the string throws.
        LocalMemory owned(output.pbData);
        return std::string(reinterpret_cast<const char*>(owned.get()), output.cbData);
    }

    std::optional<std::string> open(std::string_view sealed) override {
        DATA_BLOB input = blob_of(sealed);
        DATA_BLOB output{};
        if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &output)) {
            return std::nullopt;
        }
        LocalMemory owned(output.pbData);
        return std::string(reinterpret_cast<const char*>(owned.get()), output.cbData);
    }
};

}  // namespace

// The path is unused, as no key file is needed here.
std::shared_ptr<ValueProtector> make_platform_protector(const std::filesystem::path&) {
    return std::make_shared<DpapiProtector>();
}

}  // namespace velmora::store
