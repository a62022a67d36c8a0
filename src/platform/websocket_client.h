// WebSocket client facility (RFC 6455, ws and wss) for the signaling connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/one_shot.h"
#include "base/result.h"

namespace oskelo {

struct WsMessage {
    bool binary = false;
    std::string data;
};

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // Blocks until the next whole data message. Fails when the connection ends or is closed.
    virtual Result<WsMessage> read() = 0;
    // One text message; the write must finish within `deadline` or it fails, and after any failed
    // write every later write fails at once with the same error.
    virtual Status writeText(std::string_view text, std::chrono::milliseconds deadline) = 0;
    // A ping control frame with an empty payload, same deadline rules.
    virtual Status ping(std::chrono::milliseconds deadline) = 0;
    // Closes the network connection at once, no close frame; safe from any thread, idempotent.
    virtual void close() = 0;
};

struct WsDialRequest {
    std::string url;  // ws:// or wss://
    std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
    std::chrono::milliseconds timeout = std::chrono::seconds(45);
    OneShotPtr cancel;  // optional: raising it abandons the dial at once
};

class WebSocketClient {
public:
    virtual ~WebSocketClient() = default;
    // On a refused upgrade the error's code is the HTTP status of the response.
    virtual Result<std::shared_ptr<WebSocketConnection>> dial(const WsDialRequest& req) = 0;
};

}  // namespace oskelo
