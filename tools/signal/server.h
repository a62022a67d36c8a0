// The network side of oskelo-signal: one listener for the WebSocket endpoint /ws and the receive
// pages, everything on one io thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "signal/options.h"

namespace oskelo::signal {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;          // one incoming WebSocket message
inline constexpr std::size_t kMaxQueuedBytes = 8u << 20;          // unsent messages to one client
inline constexpr std::size_t kMaxQueuedMessages = 4096;
inline constexpr std::size_t kMaxConnections = 4096;

class SignalServer {
public:
    SignalServer();
    ~SignalServer();
    // Opens the listener; returns the bound address as host:port.
    Result<std::string> listen(const ServerOptions& options);
    // Serves until SIGINT or SIGTERM.
    void run();

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace oskelo::signal
