// Command line of oskelo-signal: -listen, -ice (with -ice-user/-ice-credential or -turn-secret),
// -max-shares, -h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/signal_message.h"
#include "signal/ice_handout.h"

namespace oskelo::signal {

inline constexpr const char* kDefaultListen = "127.0.0.1:8765";
inline constexpr std::size_t kDefaultMaxShares = 100000;  // per connection

struct ServerOptions {
    std::string listen = kDefaultListen;  // host:port; port 0 picks a free one
    std::vector<IceServerDTO> iceServers; // one entry per URL given with -ice
    TurnAuth turnAuth;                    // credentials for the turn:/turns: entries
    std::size_t maxShares = kDefaultMaxShares;
};

struct OptionsParse {
    enum class Outcome { Run, Help, Invalid };
    Outcome outcome = Outcome::Run;
    ServerOptions options;
    std::string message;  // for Invalid
};

// One or two dashes, the value after "=" or as the next argument; -ice may be repeated and takes
// comma-separated lists. Parsing stops at the first argument that is not an option.
OptionsParse parseServerOptions(const std::vector<std::string>& args);
std::string serverUsage(const std::string& programName);

}  // namespace oskelo::signal
