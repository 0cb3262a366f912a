#pragma once

// Minisign keys and signatures made by the real minisign tool (VELMORA_TEST_MINISIGN), for the suites that
// check signatures: the self-updater's and the patch run's.

#include <openssl/evp.h>
#ifdef _WIN32
#include <windows.h>

#include "velmora/testing/host_program_win32.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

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

#ifdef _WIN32
// The host's minisign is a Linux program, which Wine starts like any other; it is handed host paths.
inline std::string tool_path(const std::filesystem::path& path) {
    return host_path(path);
}

// Runs a program with its output discarded; throws when it cannot start.
inline void run(const std::vector<std::string>& command) {
    run_host_program(command);
}

// Whether `file` was written within ten seconds: it exists and its length holds still for a moment.
inline bool wait_for_output(const std::filesystem::path& file) {
    std::uintmax_t last = 0;
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        if (!error && size > 0 && size == last) {
            return true;
        }
        last = error ? 0 : size;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
#else
inline std::string tool_path(const std::filesystem::path& path) {
    return path.string();
}

inline bool wait_for_output(const std::filesystem::path& file) {
    return std::filesystem::exists(file);
}

// Runs a program to its end with its output discarded; throws when it fails.
inline void run(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& part : command) {
        line += "'" + part + "' ";
    }
    if (std::system((line + ">/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + line);
    }
}
#endif

// A minisign key pair made by the minisign tool, without a password.
class MinisignKey {
  public:
    MinisignKey(const std::filesystem::path& folder, const std::string& name)
        : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")) {
        run({VELMORA_TEST_MINISIGN, "-G", "-W", "-p", tool_path(public_file_), "-s",
             tool_path(secret_file_)});
        if (!wait_for_output(public_file_) || !wait_for_output(secret_file_)) {
            throw std::runtime_error("minisign made no key pair");
        }
    }

    // The launcher's form of the key: base64 of the whole public key file.
    [[nodiscard]] std::string public_key_base64() const { return base64(read_text(public_file_)); }

    // The signature file for `content`, made by minisign (prehashed, or the legacy form), as base64.
    [[nodiscard]] std::string sign_base64(std::string_view content, bool legacy = false,
                                          const std::string& trusted_comment = "velmora test release") const {
        return base64(sign(content, trusted_comment, legacy));
    }

    // The text of the signature file for `content`, made by minisign.
    [[nodiscard]] std::string sign(std::string_view content, const std::string& trusted_comment,
                                   bool legacy = false) const {
        const auto file = secret_file_.parent_path() / "to-sign.bin";
        const auto signature = secret_file_.parent_path() / "to-sign.bin.minisig";
        write_text(file, content);
        std::vector<std::string> command = {
            VELMORA_TEST_MINISIGN, "-S", "-s",           tool_path(secret_file_), "-m", tool_path(file), "-x",
            tool_path(signature),  "-t", trusted_comment};
        if (legacy) {
            command.emplace_back("-l");
        }
        std::filesystem::remove(signature);
        run(command);
        if (!wait_for_output(signature)) {
            throw std::runtime_error("minisign made no signature");
        }
        return read_text(signature);
    }

    [[nodiscard]] const std::filesystem::path& secret_file() const { return secret_file_; }
    [[nodiscard]] const std::filesystem::path& public_file() const { return public_file_; }

  private:
    std::filesystem::path public_file_;
    std::filesystem::path secret_file_;
};

}  // namespace velmora::testing
