/*
 * Checks how program arguments are written into one Windows command line, so that the started
 * program gets back exactly the values given. One table of values and their expected quoted forms
 * feeds nearly all the tests: first each form is compared as text, then whole lines are built and
 * split again by the independent reader in command_line_reader.h. On Windows the same values also
 * go through a real child process, which reports what it received.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "command_line_reader.h"
#include "velmora/platform/process.h"
#ifdef _WIN32
#include <filesystem>

#include "velmora/platform/utf8_path.h"
#include "velmora/testing/start_record_win32.h"
#include "velmora/testing/temp_dir.h"
#endif

namespace velmora::game {
namespace {

using platform::quote_windows_argument;
using platform::windows_command_line;
using testing::split_windows_command_line;

// Quotes are added only for an empty value, a blank or a tab; a line break alone does not need
// them. Backslashes are doubled only before a double quote: a\"b has one, which becomes two, plus
// one to escape the quote, so three are written. A closing quote counts too, so the trailing
// backslash of `com espaço\` is doubled while that of the unquoted `pasta\` is not.
struct QuotingCase {
    const char* value;
    const char* quoted;
};

// Each value, how it is written, and (checked below) that the standard splitting gives it back.
constexpr auto kQuotingCases = std::to_array<QuotingCase>({
    {"jogador", "jogador"},
    {"", R"("")"},
    {"dois nomes", R"("dois nomes")"},
    {"tab\there", "\"tab\there\""},
    {R"(a"b)", R"(a\"b)"},
    {R"(")", R"(\")"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(a\\"b)", R"(a\\\\\"b)"},
    {R"(C:\Jogos\L2)", R"(C:\Jogos\L2)"},
    {R"(pasta\)", R"(pasta\)"},
    {R"(com espaço\)", R"("com espaço\\")"},
    {R"(com espaço\\)", R"("com espaço\\\\")"},
    {R"(diz "oi" agora)", R"("diz \"oi\" agora")"},
    {R"(fim \")", R"("fim \\\"")"},
    {R"(""")", R"(\"\"\")"},
    {"linha\nnova", "linha\nnova"},
    {"ação", "ação"},
});

TEST(WindowsQuoting, WritesEachArgumentInTheStandardForm) {
    for (const QuotingCase& c : kQuotingCases) {
        EXPECT_EQ(quote_windows_argument(c.value), c.quoted) << "value: [" << c.value << "]";
    }
}

TEST(WindowsQuoting, CommandLineSplitsBackIntoTheSameValues) {
    const std::string program = R"(C:\Jogos\Velmora L2\system-en\L2.exe)";
    std::vector<std::string> arguments;
    arguments.reserve(kQuotingCases.size());
    for (const QuotingCase& c : kQuotingCases) {
        arguments.emplace_back(c.value);
    }
    const std::string line = windows_command_line(program, arguments);

    // The reader returns the program name as the first element, so it leads the expected list.
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(split_windows_command_line(line), expected) << line;

    // Every pair of values alone as well, so no value leans on its neighbours to survive.
    for (const QuotingCase& first : kQuotingCases) {
        // The 17 values give 289 pairs, each value paired with itself included.
        for (const QuotingCase& second : kQuotingCases) {
            const std::vector<std::string> pair = {first.value, second.value};
            const std::vector<std::string> split =
                split_windows_command_line(windows_command_line(program, pair));
            ASSERT_EQ(split, (std::vector<std::string>{program, first.value, second.value}))
                << windows_command_line(program, pair);
        }
    }
}

// The program name is read by a simpler rule, ending at the next quote with no escapes, so it is
// quoted even without blanks. The empty argument has to appear as "" or it would vanish from the
// list.
TEST(WindowsQuoting, ProgramIsAlwaysQuotedAndArgumentsFollowAfterOneBlank) {
    const std::vector<std::string> arguments = {"login", ""};
    EXPECT_EQ(windows_command_line(R"(C:\L2\L2.exe)", arguments), R"("C:\L2\L2.exe" login "")");
    EXPECT_EQ(windows_command_line("powershell", {}), R"("powershell")");
}

#ifdef _WIN32
// The same values through CreateProcessW to a real child, which splits its command line with
// CommandLineToArgvW and with its C run-time.
TEST(WindowsQuoting, CreateProcessDeliversEveryValueUnchanged) {
    const velmora::testing::TempDir temp;
    // The blank and the accented letter in the folder name put the program path to the test as
    // well, not only the arguments.
    const auto program = temp.path() / u8"com espaço" / "filho.exe";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(VELMORA_TEST_RECORDER, program);
    const auto record = temp.path() / "record";
    velmora::testing::direct_start_records_to(record);

    platform::ProcessRequest request;
    request.program = platform::utf8_from_path(program);
    for (const QuotingCase& c : kQuotingCases) {
        request.arguments.emplace_back(c.value);
    }
    platform::SystemProcessSpawner spawner;
    ASSERT_TRUE(spawner.spawn(request).has_value());
    // A successful spawn only means that the child was started; its record appears later and has
    // to be waited for.
    const auto started = velmora::testing::wait_for_start_record(record);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->arguments, request.arguments);
    EXPECT_EQ(started->crt_arguments, request.arguments);
}
#endif

}  // namespace
}  // namespace velmora::game
