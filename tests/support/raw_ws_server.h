// A WebSocket server written by hand for tests that need what a correct server never does: it
// completes the upgrade, then sends whatever frames the test gives it and keeps the TCP connection
// open for as long as the test wants, whatever the client sends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace oskelo::test {

class RawWsPeer {
public:
    explicit RawWsPeer(int fd) : fd_(fd) {}
    ~RawWsPeer();  // closes the connection
    RawWsPeer(const RawWsPeer&) = delete;
    RawWsPeer& operator=(const RawWsPeer&) = delete;

    bool sendFrame(int opcode, const std::string& payload);  // one final, unmasked frame
    bool sendClose(int code) {
        return sendFrame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
    }

    struct Frame {
        int opcode = 0;
        std::string payload;  // unmasked
        int closeCode() const {
            return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 0;
        }
    };
    // The next frame from the client; none on timeout or once the client has closed TCP.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout);
    // Reads and drops frames until the client closes TCP; false when it is still open at the end.
    bool waitClientClosed(std::chrono::milliseconds timeout);

private:
    bool readExact(char* p, std::size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_;
    bool closed_ = false;
};

class RawWsServer {
public:
    RawWsServer();  // listens on 127.0.0.1 at a free port
    ~RawWsServer();
    std::string url() const;  // ws://127.0.0.1:PORT/ws
    // Accepts the next connection and answers its upgrade; null on timeout.
    std::unique_ptr<RawWsPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int listenFd_ = -1;
    int port_ = 0;
};

}  // namespace oskelo::test
