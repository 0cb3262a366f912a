#pragma once

// Turning a verified download into a started installer.
//
// The composition (recognising the file, naming it, the installer's command line) is pure and platform-free,
// so the Windows form is checked on every platform. Starting the installer goes through InstallerLauncher:
// the desktop's default handler for a Debian package on Linux, ShellExecuteW "open" on Windows.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";

enum class InstallerKind {
    nsis,  // a Windows installer program ("MZ")
    msi,   // a Windows Installer package (compound file)
    deb,   // a Debian package
};

// Which installer a Windows update download is. A ZIP archive is refused: this launcher unpacks none.
[[nodiscard]] std::expected<InstallerKind, std::string> recognise_windows_installer(
    std::span<const std::byte> file);
// Whether a Linux update download is a Debian package.
[[nodiscard]] std::expected<InstallerKind, std::string> recognise_linux_installer(
    std::span<const std::byte> file);

// "<product>-<version>-updater-": the start of the new temporary folder's name.
[[nodiscard]] std::string updater_folder_prefix(std::string_view product, std::string_view version);
// "<product>-<version>-installer.<exe|msi|deb>".
[[nodiscard]] std::string installer_file_name(std::string_view product, std::string_view version,
                                              InstallerKind kind);

// A program to open and its arguments.
struct InstallerCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;

    friend bool operator==(const InstallerCommand&, const InstallerCommand&) = default;
};

// The msiexec of a Windows installation: %SYSTEMROOT%\System32\msiexec.exe (C:\Windows when unset).
[[nodiscard]] std::filesystem::path msiexec_path(const std::optional<std::string>& system_root);

// The command that installs a kept file in passive mode: the installer program itself with
// "/P /R /UPDATE /ARGS" and the launcher's own arguments, msiexec for a package, or the package alone.
[[nodiscard]] InstallerCommand install_command(InstallerKind kind, const std::filesystem::path& installer,
                                               const std::vector<std::string>& launcher_arguments,
                                               const std::optional<std::string>& system_root);

// The arguments as one Windows command-line text, separated by single spaces. An argument with a blank or
// a quote (an installer path under "Velmora Launcher-...") is quoted so it stays one argument.
[[nodiscard]] std::string join_windows_arguments(const std::vector<std::string>& arguments);

// Starts an installer. Implementations: GIO's default handler (in the shell), ShellExecuteW (Windows).
class InstallerLauncher {
  public:
    virtual ~InstallerLauncher() = default;
    // Success once the installer was handed over; failure carries the system's description.
    [[nodiscard]] virtual std::expected<void, std::string> launch(const InstallerCommand& command) = 0;
};

// What the install step needs to know about where it runs.
struct InstallContext {
    std::string product;              // names the folder and the file
    std::string version;              // the version being installed
    bool windows = false;             // Windows installers (nsis/msi) rather than a Debian package
    std::filesystem::path temp_root;  // where the new folder is made
    std::vector<std::string> launcher_arguments;
    std::optional<std::string> system_root;  // %SYSTEMROOT%, for msiexec
};

// Recognises `file`, writes it into a new private folder under `temp_root` and starts it. Success carries
// the written file's path. Nothing is written for an unrecognised file; a launcher failure is reported,
// never passed over, so the caller keeps running.
[[nodiscard]] std::expected<std::filesystem::path, std::string> install(std::span<const std::byte> file,
                                                                        const InstallContext& context,
                                                                        InstallerLauncher& launcher);

#ifdef _WIN32
// Opens the program with ShellExecuteW "open" and a shown window.
class ShellExecuteLauncher final : public InstallerLauncher {
  public:
    [[nodiscard]] std::expected<void, std::string> launch(const InstallerCommand& command) override;
};
#endif

}  // namespace velmora::updater
