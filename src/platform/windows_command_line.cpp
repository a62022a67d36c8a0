/*
 * Turns a program name and its arguments into one command line. The program name follows a simpler
 * quoting rule of its own, while each argument goes through a loop that holds backslashes back
 * until the next character shows whether they must be doubled.
 */
#include "platform/windows_command_line.h"

namespace oskelo {

std::string quoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes three: two read back as the backslash, the
            // third escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // they stand before the closing quote
    out += '"';
    return out;
}

std::string buildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    // The program name is split by quotes alone, without backslash escapes.
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
        line = "\"" + std::string(program) + "\"";
    } else {
        line = std::string(program);
    }
    for (const auto& a : args) {
        line += ' ';
        line += quoteWindowsArgument(a);
    }
    return line;
}

}  // namespace oskelo
