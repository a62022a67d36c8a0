// oskelo-signal: a small signaling server for Oskelo Share agents, for a LAN or a test.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/windows/utf16_windows.h"
#endif
#include "signal/options.h"
#include "signal/server.h"

namespace {

// args: the program name, then its arguments, in UTF-8.
int run(const std::vector<std::string>& args) {
    using namespace oskelo::signal;
    const std::string program = args.empty() ? "oskelo-signal" : args[0];
    auto parsed = parseServerOptions(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    if (parsed.outcome == OptionsParse::Outcome::Help) {
        std::cerr << serverUsage(program);
        return 0;
    }
    if (parsed.outcome == OptionsParse::Outcome::Invalid) {
        std::cerr << parsed.message << "\n" << serverUsage(program);
        return 2;
    }
    SignalServer server;
    auto addr = server.listen(parsed.options);
    if (!addr) {
        std::cerr << "oskelo-signal: " << addr.error().text << "\n";
        return 1;
    }
    std::cout << *addr << std::endl;  // the first line: where the server listens
    server.run();
    return 0;
}

}  // namespace

#ifdef _WIN32
// Arguments in UTF-16, so that a secret or a URL outside the ANSI code page arrives whole.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(oskelo::win::toUtf8(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
