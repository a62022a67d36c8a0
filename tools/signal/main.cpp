// oskelo-signal: a small signaling server for Oskelo Share agents, for a LAN or a test.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "signal/options.h"
#include "signal/server.h"

int main(int argc, char** argv) {
    using namespace oskelo::signal;
    const std::string program = argc > 0 ? argv[0] : "oskelo-signal";
    auto parsed = parseServerOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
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
