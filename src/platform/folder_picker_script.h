// The folder picker's pure parts, shared by the desktops: the PowerShell script that shows the
// Windows Forms folder dialog, and reading the picker program's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process_runner.h"

namespace oskelo {

// The text between PowerShell single quotes that stands for `text` literally: every single
// quote character PowerShell recognises (' and the typographic ‘ ’ ‚ ‛) doubled. Text without
// any of them comes back unchanged.
std::string quotePowerShellLiteral(std::string_view text);

// The script, one statement per line: standard output switched to UTF-8, an invisible top-most
// owner form shown and activated, then a FolderBrowserDialog with `prompt` as its description and
// a new-folder button; the chosen folder is written to standard output when the answer is OK.
std::string buildFolderPickerScript(std::string_view prompt);

// `s` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at either end.
std::string trimPickerAnswer(std::string_view s);

// The chosen folder from the picker program's run: none when it failed to start, ended with a
// non-zero status, or printed nothing but white space.
std::optional<std::string> folderFromPickerRun(const Result<ProcessResult>& run);

}  // namespace oskelo
