#include "velmora/game/elevated_start.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "command_line_reader.h"
#include "velmora/platform/process.h"

namespace velmora::game {
namespace {

// U+0027 and the typographic single quotes that PowerShell also takes as quote marks.
constexpr std::array<std::string_view, 5> kQuoteMarks = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

std::size_t quote_mark_at(std::string_view text, std::size_t position) {
    for (const std::string_view mark : kQuoteMarks) {
        if (text.substr(position).starts_with(mark)) {
            return mark.size();
        }
    }
    return 0;
}

// A small reader of PowerShell tokens as far as this command needs them: bare words, commas, and
// single-quoted literals, which end at any quote mark not followed by another one; a doubled quote
// mark stands for its second mark. Literals come back prefixed with "=" to tell them from words.
std::vector<std::string> read_powershell_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == ',') {
            tokens.emplace_back(",");
            ++i;
        } else if (const std::size_t open = quote_mark_at(text, i); open != 0) {
            i += open;
            std::string value = "=";
            for (;;) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "unterminated literal in " << text;
                    return tokens;
                }
                if (const std::size_t mark = quote_mark_at(text, i); mark != 0) {
                    i += mark;
                    const std::size_t doubled = quote_mark_at(text, i);
                    if (doubled == 0) {
                        break;
                    }
                    value += text.substr(i, doubled);
                    i += doubled;
                } else {
                    value += text[i++];
                }
            }
            tokens.push_back(value);
        } else {
            std::string word;
            while (i < text.size() && text[i] != ' ' && text[i] != ',' && quote_mark_at(text, i) == 0) {
                word += text[i++];
            }
            tokens.push_back(word);
        }
    }
    return tokens;
}

TEST(PowerShellLiteral, DoublesEveryQuoteMarkAndNothingElse) {
    struct Case {
        std::string value;
        std::string literal;
    };
    const std::vector<Case> cases = {
        {"jogador", "'jogador'"},
        {"", "''"},
        {"O'Brien", "'O''Brien'"},
        {"a\u2018b", "'a\u2018\u2018b'"},
        {"a\u2019b", "'a\u2019\u2019b'"},
        {"a\u201Ab", "'a\u201A\u201Ab'"},
        {"a\u201Bb", "'a\u201B\u201Bb'"},
        {"$(Remove-Item C:\\)", "'$(Remove-Item C:\\)'"},
        {"a; calc", "'a; calc'"},
        {"`n`$x", "'`n`$x'"},
        {"\"duplas\"", "'\"duplas\"'"},
        {"\u201Caspas\u201D", "'\u201Caspas\u201D'"},  // double typographic quotes do not end the literal
        {"ação", "'ação'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(powershell_literal(c.value), c.literal) << c.value;
    }
}

TEST(ElevatedStartCommand, PlainValuesGiveTheDocumentedText) {
    EXPECT_EQ(
        elevated_start_command(R"(C:\Jogos\L2\system\L2.exe)", R"(C:\Jogos\L2\system)", "jogador", "abc123"),
        R"(Start-Process -FilePath 'C:\Jogos\L2\system\L2.exe' -ArgumentList 'jogador','abc123' )"
        R"(-WorkingDirectory 'C:\Jogos\L2\system' -Verb RunAs)");
}

// Whatever the values hold, the command keeps its shape, each literal gives its value back, and
// the client's command line that Start-Process joins from the list splits into login and token.
TEST(ElevatedStartCommand, NoValueCanBreakOutOfItsLiteral) {
    struct Case {
        std::string folder;
        std::string login;
        std::string token;
    };
    const std::vector<Case> cases = {
        {R"(C:\Jogos\Meu L2)", "jogador", "abc123"},
        {R"(C:\Jogos\O'Neil)", "it's", "'; Start-Process calc; '"},
        {"C:\\Jogos\\\u2019; calc; \u2018", "a\u2018b\u2019c", "\u201A\u201B"},
        {R"(C:\Jogos\$(calc))", "$(calc)", "${env:PATH}"},
        {R"(C:\Jogos\a;b)", "x; Remove-Item -Recurse C:\\", "`$(calc)`"},
        {R"(C:\Jogos\L2)", "dois nomes", "to\"k en"},
        {R"(C:\Jogos\L2)", "jogador", ""},
        {R"(C:\Jogos\L2\)", R"(barra\)", R"(com espaço\)"},
    };
    for (const Case& c : cases) {
        const std::string executable = c.folder + R"(\L2.exe)";
        const std::string command = elevated_start_command(executable, c.folder, c.login, c.token);
        const std::vector<std::string> tokens = read_powershell_tokens(command);
        ASSERT_EQ(tokens.size(), 11u) << command;
        EXPECT_EQ(tokens[0], "Start-Process");
        EXPECT_EQ(tokens[1], "-FilePath");
        EXPECT_EQ(tokens[2], "=" + executable);
        EXPECT_EQ(tokens[3], "-ArgumentList");
        EXPECT_EQ(tokens[5], ",");
        EXPECT_EQ(tokens[7], "-WorkingDirectory");
        EXPECT_EQ(tokens[8], "=" + c.folder);
        EXPECT_EQ(tokens[9], "-Verb");
        EXPECT_EQ(tokens[10], "RunAs");

        ASSERT_TRUE(tokens[4].starts_with("=") && tokens[6].starts_with("=")) << command;
        const std::string joined =
            "\"" + executable + "\" " + tokens[4].substr(1) + " " + tokens[6].substr(1);
        EXPECT_EQ(testing::split_windows_command_line(joined),
                  (std::vector<std::string>{executable, c.login, c.token}))
            << command;
    }
}

}  // namespace
}  // namespace velmora::game
