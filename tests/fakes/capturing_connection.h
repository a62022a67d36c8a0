// A main signaling connection held in the test: each written message is decoded and handed to a
// sink; reads wait until the connection is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

#include "core/signal_message.h"
#include "platform/websocket_client.h"

namespace oskelo::test {

class CapturingConnection : public WebSocketConnection {
public:
    explicit CapturingConnection(std::function<void(SignalMessage)> sink) : sink_(std::move(sink)) {}
    Result<WsMessage> read() override {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return closed_; });
        return Error("closed");
    }
    Status writeText(std::string_view text, std::chrono::milliseconds) override {
        auto m = decodeSignalMessage(text);
        EXPECT_TRUE(m.ok()) << text;
        EXPECT_EQ(text.back(), '\n');
        if (m) sink_(m.value());
        return {};
    }
    Status ping(std::chrono::milliseconds) override { return {}; }
    void close() override {
        std::lock_guard lk(m_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::function<void(SignalMessage)> sink_;
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace oskelo::test
