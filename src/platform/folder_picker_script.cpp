/*
 * Produces the PowerShell text that shows the folder dialog, and turns the finished run back into
 * a folder or nothing. The two halves depend on each other: the script prints the path only after
 * OK, so a cancelled dialog shows up as empty output. The prompt is the one piece of caller text
 * in the script and has to pass through quotePowerShellLiteral.
 */
#include "platform/folder_picker_script.h"

#include "base/ascii_space.h"

#include <array>

namespace oskelo {

namespace {

// UTF-8 forms of the characters that PowerShell takes as a single quote.
constexpr std::array<std::string_view, 5> kSingleQuotes = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};


}  // namespace

std::string quotePowerShellLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool quote = false;
        // A match is consumed whole: it's becomes it''s, and a three-byte U+2019 becomes six
        // bytes. Copying other text byte by byte cannot start a false match, since a UTF-8
        // continuation byte never equals a lead byte.
        for (auto q : kSingleQuotes) {
            if (text.substr(i, q.size()) == q) {
                out.append(q).append(q);  // PowerShell's escape: the quote written twice
                i += q.size();
                quote = true;
                break;
            }
        }
        if (!quote) out.push_back(text[i++]);
    }
    return out;
}

std::string buildFolderPickerScript(std::string_view prompt) {
    std::string s;
    auto line = [&](std::string_view l) { s.append(l).push_back('\n'); };
    // A pipe gets the console's OEM code page otherwise, which cannot carry every folder name.
    line("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false");
    line("Add-Type -AssemblyName System.Windows.Forms");
    line("$owner = New-Object System.Windows.Forms.Form");
    line("$owner.TopMost = $true");
    line("$owner.StartPosition = 'CenterScreen'");
    line("$owner.Width = 0");
    line("$owner.Height = 0");
    line("$owner.ShowInTaskbar = $false");
    line("$owner.Opacity = 0");
    line("$owner.Show()");
    line("$owner.Activate()");
    line("$dialog = New-Object System.Windows.Forms.FolderBrowserDialog");
    line("$dialog.Description = '" + quotePowerShellLiteral(prompt) + "'");
    line("$dialog.ShowNewFolderButton = $true");
    line("if ($dialog.ShowDialog($owner) -eq 'OK') { Write-Output $dialog.SelectedPath }");
    line("$owner.Close()");
    line("$owner.Dispose()");
    return s;
}

std::string trimPickerAnswer(std::string_view s) { return std::string(trimAsciiSpace(s)); }

std::optional<std::string> folderFromPickerRun(const Result<ProcessResult>& run) {
    if (!run || run->exitStatus != 0) return std::nullopt;
    // Write-Output ends its line, so the path arrives with a line break that must not become part
    // of the folder name.
    std::string folder = trimPickerAnswer(run->stdoutText);
    if (folder.empty()) return std::nullopt;
    return folder;
}

}  // namespace oskelo
