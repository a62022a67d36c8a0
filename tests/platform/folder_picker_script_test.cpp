/*
 * Checks the PowerShell script that asks for a folder, and how the result of running it is read,
 * without starting PowerShell. The path is followed in order: the prompt is quoted as a literal,
 * the literal goes into the script, the script becomes one command-line argument, and the finished
 * run becomes a folder or nothing. The pieces are compared as plain text, so a change in the
 * script's wording or order has to be repeated in the expected lines.
 */
#include "platform/folder_picker_script.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows_command_line.h"

namespace oskelo {
namespace {

// getline drops the line feeds and adds no empty item for a final one, so the test checks the
// script's last character separately.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(FolderPickerScript, StatementsInOrderWithThePromptQuoted) {
    const std::string prompt =
        "Выберите папку для Oskelo-раздачи файлов (или нажмите Отмена для папки по умолчанию)";
    const std::string script = buildFolderPickerScript(prompt);
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.back(), '\n');
    // The order matters: the output encoding is set before the path is written, so non-ASCII names
    // come out as UTF-8, and the invisible topmost form is shown before the dialog that it owns.
    const std::vector<std::string> expected = {
        "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false",
        "Add-Type -AssemblyName System.Windows.Forms",
        "$owner = New-Object System.Windows.Forms.Form",
        "$owner.TopMost = $true",
        "$owner.StartPosition = 'CenterScreen'",
        "$owner.Width = 0",
        "$owner.Height = 0",
        "$owner.ShowInTaskbar = $false",
        "$owner.Opacity = 0",
        "$owner.Show()",
        "$owner.Activate()",
        "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog",
        "$dialog.Description = '" + prompt + "'",
        "$dialog.ShowNewFolderButton = $true",
        "if ($dialog.ShowDialog($owner) -eq 'OK') { Write-Output $dialog.SelectedPath }",
        "$owner.Close()",
        "$owner.Dispose()",
    };
    EXPECT_EQ(lines(script), expected);
}

TEST(FolderPickerScript, PromptCannotLeaveItsQuotes) {
    struct Case {
        std::string prompt, literal;
    };
    // Inside a single-quoted PowerShell string only a quote needs care, and it is doubled: it's
    // becomes it''s. PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes,
    // so these are doubled too.
    const Case cases[] = {
        {"Выберите новую папку для входящих загрузок", "Выберите новую папку для входящих загрузок"},
        {"", ""},
        {"$env:USERNAME `n \"x\" «y»", "$env:USERNAME `n \"x\" «y»"},  // nothing expands inside '...'
        {"it's", "it''s"},
        {"'; Remove-Item C:\\ -Recurse; '", "''; Remove-Item C:\\ -Recurse; ''"},
        {"a\u2018b\u2019c\u201Ad\u201Be", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quotePowerShellLiteral(c.prompt), c.literal) << c.prompt;
        // The match includes the closing quote and the line feed, so nothing from the prompt can
        // follow the literal as a further statement.
        EXPECT_NE(buildFolderPickerScript(c.prompt).find("$dialog.Description = '" + c.literal + "'\n"),
                  std::string::npos)
            << c.prompt;
    }
}

TEST(FolderPickerScript, ScriptIsOneArgumentOnTheCommandLine) {
    // The line feeds and quotes of the script must reach powershell inside one argument.
    const std::string script = buildFolderPickerScript("Выберите папку");
    const std::string line =
        buildWindowsCommandLine("powershell", {"-NoProfile", "-NonInteractive", "-STA", "-Command", script});
    const std::string head = "powershell -NoProfile -NonInteractive -STA -Command \"";
    // This has to stop the test on a mismatch, since substr below throws when the line is shorter
    // than the head.
    ASSERT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(head.size()), script + "\"");  // the script holds no double quote
}

TEST(FolderPickerAnswer, TrimmedAndEmptyMeansNotChosen) {
    struct Case {
        Result<ProcessResult> run;
        std::optional<std::string> folder;
    };
    // A folder is returned only for exit status 0 with text left after trimming. With status 1
    // even a printed path is dropped, and a program that could not be started gives no folder
    // rather than an error.
    const Case cases[] = {
        {ProcessResult{0, "C:\\Users\\Иван\\Share\r\n"}, "C:\\Users\\Иван\\Share"},
        {ProcessResult{0, "  D:\\my share \t\n"}, "D:\\my share"},
        {ProcessResult{0, "\\\\host\\share"}, "\\\\host\\share"},
        {ProcessResult{0, "D:\\a\u00A0\r\n"}, "D:\\a\u00A0"},  // only ASCII white space goes
        {ProcessResult{0, ""}, std::nullopt},
        {ProcessResult{0, " \r\n\t\v\f"}, std::nullopt},
        {ProcessResult{1, "C:\\x\r\n"}, std::nullopt},
        {ProcessResult{-1073741510, ""}, std::nullopt},
        {Error("exec: \"powershell\": executable file not found in %PATH%"), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string shown = c.run ? c.run->stdoutText : c.run.error().text;
        EXPECT_EQ(folderFromPickerRun(c.run), c.folder) << shown;
    }
    // Trimming alone keeps inner spaces and turns a blank answer into an empty string;
    // folderFromPickerRun is what makes that "not chosen".
    EXPECT_EQ(trimPickerAnswer("\n x y \n"), "x y");
    EXPECT_EQ(trimPickerAnswer("   "), "");
}

}  // namespace
}  // namespace oskelo
