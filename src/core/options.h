// Command-line options of the agent: -dir, -url and -ws.
#pragma once

#include <string>
#include <vector>

namespace oskelo {

// The service's public web address: the base of share links and the Origin of signaling
// connections.
inline constexpr const char* kDefaultBaseURL = "https://share.oskelo.ru";
// The service's signaling endpoint on the same host.
inline constexpr const char* kDefaultSignalURL = "wss://share.oskelo.ru/ws";

struct Options {
    std::string dir;                    // forced watch folder; empty when not given
    std::string url = kDefaultBaseURL;  // becomes baseURL
    std::string ws = kDefaultSignalURL; // becomes wsURL
};

struct OptionsParse {
    enum class Outcome { Run, Help, Invalid };
    Outcome outcome = Outcome::Run;
    Options options;
    std::string message;  // for Invalid: what was wrong (one line)
};

// Parses the arguments after the program's name. One or two dashes, the value as the next
// argument or after "="; parsing stops at the first argument that is not an option.
// Values are kept unchanged.
OptionsParse parseOptions(const std::vector<std::string>& args);

// The option list with usage texts and defaults.
std::string optionsUsage(const std::string& programName);

// Parses argv; prints help (exit 0) or the error and usage on stderr (exit 2) and returns the
// exit status to use, or -1 to run with `out` filled.
int parseCommandLine(int argc, char** argv, Options& out);

}  // namespace oskelo
