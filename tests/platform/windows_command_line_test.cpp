// The Windows command-line quoting, checked against the C run time's way of splitting a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_command_line.h"

namespace oskelo {
namespace {

// The splitting of the arguments after the program name by the C run time (ucrt): white space
// separates outside quotes; 2n backslashes before a quote give n and the quote opens or closes;
// 2n+1 give n and a literal quote; other backslashes are literal; "" inside quotes is a quote.
std::vector<std::string> splitLikeCrt(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    // Each pass reads one argument. White space at the end of the line leads to the break below,
    // so it adds no empty argument.
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        // The quote state starts afresh for each argument. A quote that is never closed takes in
        // the rest of the line, white space included.
        bool inQuotes = false;
        while (i < n) {
            if (!inQuotes && (line[i] == ' ' || line[i] == '\t')) break;
            if (line[i] == '\\') {
                std::size_t count = 0;
                // Backslashes are counted before any is copied, because their meaning depends on
                // whether a quote follows the whole run.
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Five backslashes and a quote give 5 / 2 = 2 backslashes, and the odd one
                    // makes the quote literal. After an even run the quote is left at i, so the
                    // next pass treats it as opening or closing.
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                // The doubled quote adds one character and leaves the quoted state on. Outside
                // quotes the same pair opens and closes.
                if (inQuotes && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
                continue;
            }
            arg += line[i++];
        }
        // An argument is added even when it is empty, so a bare pair of quotes counts as one
        // argument.
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, QuotesExactlyWhereNeeded) {
    struct Case {
        std::string arg;
        std::string quoted;
    } cases[] = {
        {"query", "query"},
        {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "\"a\\\"b\""},
        {"\"C:\\Program Files\\Oskelo\\agent.exe\"", "\"\\\"C:\\Program Files\\Oskelo\\agent.exe\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"\\\\server\\share", "\\\\server\\share"},
        {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
        {"https://x/?a=1&b=2", "https://x/?a=1&b=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted);
    }
}

// The round trip compares whole lists, so a lost, split or joined argument fails as well as a
// changed one.
TEST(WindowsCommandLine, RunTimeSplitsEveryArgumentBackUnchanged) {
    const std::vector<std::vector<std::string>> lists = {
        {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "OskeloShareAgent", "/t",
         "REG_SZ", "/d", "\"C:\\Program Files\\Oskelo Share\\oskelo-agent.exe\"", "/f"},
        {"url.dll,FileProtocolHandler", "http://127.0.0.1:5000/?a=\"b\" c"},
        {"C:\\Users\\Иван Петров\\ShareOskelo"},
        {"", "", "x"},
        {"trailing\\", "trailing space\\", "two\\\\", "two space\\\\ ", "\\"},
        {"\"", "\"\"", "\\\"", "\\\\\"", "a\"\"b", " leading", "trailing "},
        {"tab\tinside", "new\nline", "v\vtab"},
        {"mixed \\\" and \\\\\" and \\\\\\"},
    };
    for (const auto& args : lists) {
        const std::string line = buildWindowsCommandLine("reg", args);
        SCOPED_TRACE(line);
        // The program name and one space take four characters. Without this check, substr(4) could
        // cut into an argument, or throw on a shorter line.
        ASSERT_EQ(line.rfind("reg ", 0), 0u);
        EXPECT_EQ(splitLikeCrt(line.substr(4)), args);
    }
}

// The two cases without arguments also show that no space follows the program name.
TEST(WindowsCommandLine, ProgramNameQuotedOnlyForWhiteSpace) {
    EXPECT_EQ(buildWindowsCommandLine("explorer.exe", {"C:\\a b"}), "explorer.exe \"C:\\a b\"");
    EXPECT_EQ(buildWindowsCommandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
    EXPECT_EQ(buildWindowsCommandLine("C:\\tools\\x.exe", {}), "C:\\tools\\x.exe");
}

}  // namespace
}  // namespace oskelo
