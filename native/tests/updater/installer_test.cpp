/*
 * Checks the path of a downloaded installer: its kind is recognised from its leading bytes, it is
 * written into a new folder under a given root, and a command for it is handed to a launcher. The
 * launcher here only records, so no installer runs. Which platform's rules apply comes from a flag
 * in the context, so both branches are exercised on one host. The functions that name files,
 * compose commands and quote arguments are also checked directly, and the failure tests look at
 * what is left on disk.
 */
#include "velmora/updater/installer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "test_support.h"
#include "velmora/platform/system_error.h"

namespace velmora::updater {
namespace {

using testing::bytes_of;

using std::string_view_literals::operator""sv;

// An ar archive whose first member is debian-binary; the member header gives the size 4, which is
// the length of "2.0" and its newline.
constexpr std::string_view kDeb =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
// The sv suffix keeps the zero byte and what follows it. Built from a plain character pointer, the
// view would stop after three bytes.
constexpr std::string_view kExe =
    "MZ\x90\x00\x03"
    "PE body"sv;
// The recognition test below also passes the first four of these bytes alone, which must not be
// enough.
constexpr std::string_view kMsi =
    "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
    "package"sv;

// Records what it was asked to start, and answers as told.
class RecordingLauncher final : public InstallerLauncher {
  public:
    // A default-made answer holds success, so a test names an answer only when it wants the start
    // to fail.
    explicit RecordingLauncher(std::expected<void, std::string> answer = {}) : answer_(std::move(answer)) {}

    // Both lists grow by one on each call, so contents[i] is what commands[i] pointed at. For an
    // MSI the program is msiexec and the package is the argument after "/i"; otherwise the program
    // is itself the installer. The bytes are read during the call because a failed start has the
    // file removed afterwards.
    std::expected<void, std::string> launch(const InstallerCommand& command) override {
        commands.push_back(command);
        // What was handed over must exist while the launcher looks at it.
        contents.push_back(testing::read_text(command.arguments.size() > 1 && command.arguments[0] == "/i"
                                                  ? std::filesystem::path(command.arguments[1])
                                                  : command.program));
        return answer_;
    }

    std::vector<InstallerCommand> commands;
    std::vector<std::string> contents;

  private:
    std::expected<void, std::string> answer_;
};

TEST(Installer, RecognisesInstallersByTheirFirstBytes) {
    EXPECT_EQ(recognise_windows_installer(bytes_of(kExe)).value(), InstallerKind::nsis);
    EXPECT_EQ(recognise_windows_installer(bytes_of(kMsi)).value(), InstallerKind::msi);
    EXPECT_EQ(recognise_linux_installer(bytes_of(kDeb)).value(), InstallerKind::deb);

    const std::string zip = "PK\x03\x04zipped";
    // A ZIP gets a text of its own that tells the publisher what to do, instead of the general
    // format error.
    EXPECT_EQ(recognise_windows_installer(bytes_of(zip)).error(),
              "ZIP update archives are not supported: publish the .exe or .msi installer itself");
    // Covers input shorter than a signature, down to none at all, a signature cut off halfway, and
    // an ar archive whose first member is not debian-binary.
    for (const std::string_view other :
         {std::string_view(""), std::string_view("M"), std::string_view("\xD0\xCF\x11\xE0"),
          std::string_view("!<arch>\nother"), std::string_view("#!/bin/sh\n")}) {
        EXPECT_EQ(recognise_windows_installer(bytes_of(other)).error(), "invalid updater binary format")
            << other;
        EXPECT_EQ(recognise_linux_installer(bytes_of(other)).error(), "invalid updater binary format")
            << other;
    }
    // Each platform takes only its own kinds.
    EXPECT_FALSE(recognise_linux_installer(bytes_of(kExe)).has_value());
    EXPECT_FALSE(recognise_windows_installer(bytes_of(kDeb)).has_value());
}

TEST(Installer, ComposesTheWindowsCommandLines) {
    // The prefix ends in a hyphen because a part unique to each install follows it, as ab12cd does
    // in the path below.
    EXPECT_EQ(updater_folder_prefix("Velmora Launcher", "0.2.0"), "Velmora Launcher-0.2.0-updater-");
    EXPECT_EQ(installer_file_name("Velmora Launcher", "0.2.0", InstallerKind::nsis),
              "Velmora Launcher-0.2.0-installer.exe");
    EXPECT_EQ(installer_file_name("Velmora Launcher", "0.2.0", InstallerKind::msi),
              "Velmora Launcher-0.2.0-installer.msi");

    const std::filesystem::path exe =
        R"(C:\Temp\Velmora Launcher-0.2.0-updater-ab12cd\Velmora Launcher-0.2.0-installer.exe)";
    // "/ARGS" stays last even with nothing to pass on, and whatever follows it belongs to the
    // launcher: "--a" and "b c" are appended as separate, still unquoted arguments.
    EXPECT_EQ(install_command(InstallerKind::nsis, exe, {}, std::nullopt),
              (InstallerCommand{exe, {"/P", "/R", "/UPDATE", "/ARGS"}}));
    EXPECT_EQ(install_command(InstallerKind::nsis, exe, {"--a", "b c"}, std::nullopt),
              (InstallerCommand{exe, {"/P", "/R", "/UPDATE", "/ARGS", "--a", "b c"}}));

    const std::filesystem::path msi = R"(C:\Temp\x\Velmora Launcher-0.2.0-installer.msi)";
    // The launcher arguments must not show up in an MSI command, and the system root given here
    // decides which msiexec is run.
    const auto msi_command = install_command(InstallerKind::msi, msi, {"ignored"}, std::string("D:\\WINNT"));
    EXPECT_EQ(msi_command.program.string(), "D:\\WINNT\\System32\\msiexec.exe");
    EXPECT_EQ(msi_command.arguments, (std::vector<std::string>{"/i", msi.string(), "/passive",
                                                               "/promptrestart", "AUTOLAUNCHAPP=True"}));
    // With no system root known, the path falls back to C:\Windows.
    EXPECT_EQ(msiexec_path(std::nullopt).string(), "C:\\Windows\\System32\\msiexec.exe");

    EXPECT_EQ(join_windows_arguments({"/P", "/R", "/UPDATE", "/ARGS"}), "/P /R /UPDATE /ARGS");
    // Only the path contains spaces, so only the path is quoted.
    EXPECT_EQ(join_windows_arguments(msi_command.arguments),
              "/i \"C:\\Temp\\x\\Velmora Launcher-0.2.0-installer.msi\" /passive /promptrestart "
              "AUTOLAUNCHAPP=True");
}

TEST(Installer, QuotesArgumentsTheWayWindowsSplitsThem) {
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"C:\\dir\\"}, "C:\\dir\\"},
        {{"C:\\my dir\\"}, R"("C:\my dir\\")"},
        {{"say \"hi\""}, R"("say \"hi\"")"},
        {{"a\\\"b"}, R"("a\\\"b")"},
        {{"tab\there"}, "\"tab\there\""},
    };
    for (const auto& [arguments, line] : cases) {
        EXPECT_EQ(join_windows_arguments(arguments), line);
    }
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// temporary folder.
class InstallTest : public ::testing::Test {
  protected:
    // The launcher arguments and the system root are filled in for Linux too, which lets the
    // Debian test show that they stay out of its command.
    InstallContext context(bool windows) const {
        InstallContext result;
        result.product = "Velmora Launcher";
        result.version = "0.2.0";
        result.windows = windows;
        result.temp_root = temp_.path();
        result.launcher_arguments = {"--from-test"};
        result.system_root = "C:\\Windows";
        return result;
    }

    // Counts direct children only: an updater folder is one entry, however much it holds.
    std::size_t entries_in_temp() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(temp_.path()), {}));
    }

    testing::TempDir temp_;
};

TEST_F(InstallTest, HandsADebianPackageToTheDesktopFromAPrivateFolder) {
    RecordingLauncher launcher;
    const auto installed = install(bytes_of(kDeb), context(false), launcher);
    ASSERT_TRUE(installed.has_value()) << installed.error();

    const auto& file = installed.value();
    EXPECT_EQ(file.filename(), "Velmora Launcher-0.2.0-installer.deb");
    // The layout is root, then updater folder, then installer, so the root is two levels above the
    // file.
    EXPECT_EQ(file.parent_path().parent_path(), temp_.path());
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("Velmora Launcher-0.2.0-updater-"));
#ifndef _WIN32  // folder modes are POSIX; a Windows user's temporary folder is private to that user
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);
#endif
    // The file must still be there after install() returns, because a started installer may go on
    // reading it.
    EXPECT_EQ(testing::read_text(file), kDeb);
    ASSERT_EQ(launcher.commands.size(), 1u);
    EXPECT_EQ(launcher.commands[0], (InstallerCommand{file, {}}));
    EXPECT_EQ(launcher.contents[0], kDeb);

    // A second install gets a folder of its own.
    const auto again = install(bytes_of(kDeb), context(false), launcher);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again.value().parent_path(), file.parent_path());
}

TEST_F(InstallTest, RunsAWindowsInstallerWithItsArguments) {
    RecordingLauncher launcher;
    const auto exe = install(bytes_of(kExe), context(true), launcher);
    ASSERT_TRUE(exe.has_value()) << exe.error();
    EXPECT_EQ(exe.value().filename(), "Velmora Launcher-0.2.0-installer.exe");
    // at() throws if no launch was recorded, where plain indexing would be undefined behaviour.
    EXPECT_EQ(launcher.commands.at(0),
              (InstallerCommand{exe.value(), {"/P", "/R", "/UPDATE", "/ARGS", "--from-test"}}));
    EXPECT_EQ(launcher.contents.at(0), kExe);

    const auto msi = install(bytes_of(kMsi), context(true), launcher);
    ASSERT_TRUE(msi.has_value()) << msi.error();
    EXPECT_EQ(msi.value().filename(), "Velmora Launcher-0.2.0-installer.msi");
    EXPECT_EQ(launcher.commands.at(1).program.string(), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(launcher.contents.at(1), kMsi);
}

TEST_F(InstallTest, WritesAndStartsNothingForAnUnknownFile) {
    RecordingLauncher launcher;
    for (const bool windows : {false, true}) {
        // Each platform is given the other's valid installer: the .exe bytes for Linux, the Debian
        // package for Windows.
        const auto installed = install(bytes_of(windows ? kDeb : kExe), context(windows), launcher);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), "invalid updater binary format");
    }
    EXPECT_TRUE(launcher.commands.empty());
    // An empty root shows that refusing the file leaves no updater folder behind.
    EXPECT_EQ(entries_in_temp(), 0u);
}

TEST_F(InstallTest, ReportsAnInstallerThatCouldNotBeStarted) {
    const std::string system_text =
        std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")";
    RecordingLauncher launcher{std::unexpected(system_text)};
    const auto installed = install(bytes_of(kDeb), context(false), launcher);
    ASSERT_FALSE(installed.has_value());
    // The launcher's text must come through unchanged, with no prefix, unlike the folder error in
    // the next test.
    EXPECT_EQ(installed.error(), system_text);
    EXPECT_EQ(launcher.commands.size(), 1u);
    EXPECT_EQ(entries_in_temp(), 0u) << "the unused installer is cleaned away";
}

TEST_F(InstallTest, ReportsAFolderThatCannotBeMade) {
    RecordingLauncher launcher;
    auto unusable = context(false);
    // Two levels are missing, so making the updater folder fails unless its parents are created as
    // well, which install() must not do. On Windows a missing parent gives ERROR_PATH_NOT_FOUND.
    unusable.temp_root = temp_.path() / "missing" / "deeper";
    const auto installed = install(bytes_of(kDeb), unusable, launcher);
    ASSERT_FALSE(installed.has_value());
#ifdef _WIN32
    EXPECT_EQ(installed.error(),
              "could not create the updater folder: " + platform::system_error_text(ERROR_PATH_NOT_FOUND));
#else
    EXPECT_EQ(installed.error(),
              "could not create the updater folder: " + std::string(std::strerror(ENOENT)) + " (os error " +
                  std::to_string(ENOENT) + ")");
#endif
    EXPECT_TRUE(launcher.commands.empty());
}

}  // namespace
}  // namespace velmora::updater
