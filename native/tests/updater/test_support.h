#pragma once

// Shared by the updater tests: temporary folders, minisign keys and signatures made by the real tool.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/testing/temp_dir.h"
namespace velmora::updater::testing {

inline std::vector<std::byte> bytes_of(std::string_view text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

using velmora::testing::TempDir;

inline void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

inline std::string shell_quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// A minisign key pair made by the minisign tool, without a password.
class MinisignKey {
  public:
    MinisignKey(const std::filesystem::path& folder, const std::string& name)
        : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")) {
        run(std::string(VELMORA_TEST_MINISIGN) + " -G -W -p " + shell_quoted(public_file_) + " -s " +
            shell_quoted(secret_file_));
    }

    // The launcher's form of the key: base64 of the whole public key file.
    [[nodiscard]] std::string public_key_base64() const { return base64(read_text(public_file_)); }

    // The signature file for `content`, made by minisign (prehashed, or the legacy form), as base64.
    [[nodiscard]] std::string sign_base64(std::string_view content, bool legacy = false,
                                          const std::string& trusted_comment = "velmora test release") const {
        const auto file = secret_file_.parent_path() / "to-sign.bin";
        const auto signature = secret_file_.parent_path() / "to-sign.bin.minisig";
        write_text(file, content);
        run(std::string(VELMORA_TEST_MINISIGN) + " -S" + (legacy ? " -l" : "") + " -s " +
            shell_quoted(secret_file_) + " -m " + shell_quoted(file) + " -x " + shell_quoted(signature) +
            " -t " + shell_quoted(trusted_comment));
        return base64(read_text(signature));
    }

  private:
    std::filesystem::path public_file_;
    std::filesystem::path secret_file_;
};

}  // namespace velmora::updater::testing
