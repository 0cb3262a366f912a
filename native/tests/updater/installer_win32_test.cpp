// The installer hand-off on Windows: a verified download written into its own folder and opened with
// ShellExecuteW, which starts it with the passive-mode arguments. The "installer" is a small program that
// records how it was started.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmora/platform/system_error.h"
#include "velmora/testing/start_record_win32.h"
#include "velmora/updater/installer.h"

namespace velmora::updater {
namespace {

TEST(WindowsInstallerHandOff, StartsTheWrittenInstallerWithItsArguments) {
    const testing::TempDir temp;
    const auto record = temp.path() / "record";
    velmora::testing::direct_start_records_to(record);
    const std::string program = testing::read_text(VELMORA_TEST_RECORDER);
    ASSERT_TRUE(program.starts_with("MZ"));

    InstallContext context;
    context.product = "Velmora Launcher";
    context.version = "0.2.0";
    context.windows = true;
    context.temp_root = temp.path();
    context.launcher_arguments = {"--de", "um valor"};
    ShellExecuteLauncher launcher;
    const auto installed = install(testing::bytes_of(program), context, launcher);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(installed.value().filename(), "Velmora Launcher-0.2.0-installer.exe");

    const auto started = velmora::testing::wait_for_start_record(record);
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(std::filesystem::equivalent(started->program, installed.value()));
    EXPECT_EQ(started->arguments,
              (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--de", "um valor"}));
}

TEST(WindowsInstallerHandOff, AProgramThatCannotBeOpenedIsReportedWithTheSystemText) {
    const testing::TempDir temp;
    ShellExecuteLauncher launcher;
    const auto opened = launcher.launch(InstallerCommand{temp.path() / "nao-existe.exe", {"/P"}});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), platform::system_error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace velmora::updater
