/*
 * Turns the bytes of a downloaded installer into a running one. install() recognises the format
 * from the leading bytes, makes a fresh private folder, writes the file there, builds the command
 * for that format and hands it to the launcher. The steps depend on that order: an unknown format
 * is refused before anything touches the disk, and a failed write or launch removes the folder
 * again. Errors travel back as text in std::expected.
 */
#include "velmora/updater/installer.h"

#include <algorithm>
#include <random>
#include <system_error>

#include "velmora/platform/file.h"
#include "velmora/platform/system_error.h"
#include "velmora/platform/utf8_path.h"

namespace velmora::updater {
namespace {

constexpr int kFolderAttempts = 16;
constexpr std::size_t kFolderSuffixLength = 6;

// The size test comes first because std::equal reads magic.size() bytes from the file. A file
// shorter than the magic, an empty one included, simply does not match.
bool starts_with(std::span<const std::byte> file, std::string_view magic) {
    return file.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), file.begin(), [](char expected, std::byte actual) {
               // Both sides are compared as bytes, so values above 0x7F match whether char is
               // signed or not.
               return static_cast<std::byte>(expected) == actual;
           });
}

std::string random_suffix() {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    // Both bounds are inclusive, hence size() - 1: the 62 characters have the indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string suffix;
    for (std::size_t i = 0; i < kFolderSuffixLength; ++i) {
        suffix += kAlphabet[pick(source)];
    }
    return suffix;
}

// A new folder only this user may enter, so the verified installer cannot be swapped before it runs.
std::expected<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& root,
                                                                      const std::string& prefix) {
    // A name that is already taken costs one attempt and a new suffix is drawn; any real error
    // ends the loop at once.
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        auto folder = root / (prefix + random_suffix());
        std::error_code error;
        if (platform::create_private_folder(folder, error)) {
            return folder;
        }
        // A refusal with no error set means the name exists, so only a set error is reported here.
        if (error) {
            return std::unexpected("could not create the updater folder: " +
                                   platform::system_error_text(error.value()));
        }
    }
    return std::unexpected("could not create the updater folder: every name tried already exists");
}

// The file is new: nobody else can have opened it in the fresh folder.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::byte> content) {
    std::error_code error;
    platform::File file = platform::File::create_new(path, error);
    // The chain stops at the first step that fails, so `error` still holds that step's code for
    // the message. Closing counts as part of the write, because a late write failure may show up
    // only then.
    if (!file.is_open() || !file.write_all(content, error) || !file.close(error)) {
        return std::unexpected("could not write the installer: " +
                               platform::system_error_text(error.value()));
    }
    return {};
}

}  // namespace

std::expected<InstallerKind, std::string> recognise_windows_installer(std::span<const std::byte> file) {
    // Tested only to give a publisher a clearer message than the general format error; a ZIP file
    // is refused either way.
    if (starts_with(file, "PK\x03\x04")) {
        return std::unexpected(
            "ZIP update archives are not supported: publish the .exe or .msi installer itself");
    }
    if (starts_with(file, "MZ")) {
        return InstallerKind::nsis;
    }
    if (starts_with(file, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        return InstallerKind::msi;
    }
    return std::unexpected(std::string(kInvalidBinaryFormat));
}

std::expected<InstallerKind, std::string> recognise_linux_installer(std::span<const std::byte> file) {
    if (starts_with(file, "!<arch>\ndebian-binary")) {
        return InstallerKind::deb;
    }
    return std::unexpected(std::string(kInvalidBinaryFormat));
}

// The caller appends a random suffix: product "App" and version "1.2.0" give "App-1.2.0-updater-",
// then six characters.
std::string updater_folder_prefix(std::string_view product, std::string_view version) {
    return std::string(product) + "-" + std::string(version) + "-updater-";
}

std::string installer_file_name(std::string_view product, std::string_view version, InstallerKind kind) {
    const std::string_view extension = kind == InstallerKind::nsis  ? ".exe"
                                       : kind == InstallerKind::msi ? ".msi"
                                                                    : ".deb";
    return std::string(product) + "-" + std::string(version) + "-installer" + std::string(extension);
}

std::filesystem::path msiexec_path(const std::optional<std::string>& system_root) {
    // Joined by hand: the result is a Windows path whichever platform composes it.
    return std::filesystem::path(system_root.value_or("C:\\Windows") + "\\System32\\msiexec.exe");
}

InstallerCommand install_command(InstallerKind kind, const std::filesystem::path& installer,
                                 const std::vector<std::string>& launcher_arguments,
                                 const std::optional<std::string>& system_root) {
    switch (kind) {
        case InstallerKind::nsis: {
            // The launcher's own arguments are appended straight after "/ARGS", so that switch has
            // to stay the last of the fixed ones.
            InstallerCommand command{installer, {"/P", "/R", "/UPDATE", "/ARGS"}};
            command.arguments.insert(command.arguments.end(), launcher_arguments.begin(),
                                     launcher_arguments.end());
            return command;
        }
        case InstallerKind::msi:
            return {msiexec_path(system_root),
                    {"/i", platform::utf8_from_path(installer), "/passive", "/promptrestart",
                     "AUTOLAUNCHAPP=True"}};
        case InstallerKind::deb:
            // A package has no command line of its own here: its path becomes the program, with no
            // arguments.
            break;
    }
    return {installer, {}};
}

// Builds one command line from separate arguments. Plain ones are copied as they are; those that
// are empty or hold white space or a quote are wrapped in quotes. An empty argument becomes "", as
// it would otherwise vanish from the line.
std::string join_windows_arguments(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += argument;
            continue;
        }
        // The quoting that CommandLineToArgvW and the C run-time undo: backslashes double only before a
        // quote.
        line += '"';
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // A quote needs its preceding backslashes doubled plus one to escape itself: one
            // backslash and a quote become three backslashes and a quote. Before any other
            // character the run is copied unchanged.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

std::expected<std::filesystem::path, std::string> install(std::span<const std::byte> file,
                                                          const InstallContext& context,
                                                          InstallerLauncher& launcher) {
    const auto kind = context.windows ? recognise_windows_installer(file) : recognise_linux_installer(file);
    if (!kind.has_value()) {
        return std::unexpected(kind.error());
    }
    auto folder =
        make_private_folder(context.temp_root, updater_folder_prefix(context.product, context.version));
    if (!folder.has_value()) {
        return folder;
    }
    auto installer = folder.value() / installer_file_name(context.product, context.version, kind.value());
    const auto written = write_file(installer, file);
    // Receives clean-up failures, so that the caller sees the error that caused the clean-up
    // instead.
    std::error_code ignored;
    if (!written.has_value()) {
        std::filesystem::remove_all(folder.value(), ignored);
        return std::unexpected(written.error());
    }
    const auto started = launcher.launch(
        install_command(kind.value(), installer, context.launcher_arguments, context.system_root));
    if (!started.has_value()) {
        // The installer never ran, so the launcher carries on and leaves nothing behind.
        std::filesystem::remove_all(folder.value(), ignored);
        return std::unexpected(started.error());
    }
    // The folder stays in place on success, because the started installer is run from it.
    return installer;
}

}  // namespace velmora::updater
