// Building a Windows command line from separate arguments, such that the C run time's splitting
// (CommandLineToArgvW, the startup code of C programs) gives the same arguments back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oskelo {

// One argument in the form the C run time reads back unchanged: as it is when it holds no space,
// tab, line feed, vertical tab or double quote and is not empty; otherwise in double quotes, with
// each quote escaped by a backslash and every run of backslashes before a quote (or before the
// closing quote) doubled.
std::string quoteWindowsArgument(std::string_view arg);

// The program name (quoted when it holds a space or tab; it can hold no quote) followed by every
// argument, separated by single spaces.
std::string buildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace oskelo
