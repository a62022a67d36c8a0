// A WebSocket server written by hand for tests that need what a correct server never does: it
// completes the upgrade, then sends whatever frames the test gives it and keeps the TCP connection
// open for as long as the test wants, whatever the client sends. Boost.Asio sockets; a server and
// the peers it accepted are driven from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace oskelo::test {

struct RawWsIo;  // the io context and sockets, shared by a server and its peers

class RawWsPeer {
public:
    RawWsPeer(std::shared_ptr<RawWsIo> io, std::string pending);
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
    std::shared_ptr<RawWsIo> io_;
    std::string pending_;  // read with the upgrade request, not yet taken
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
    struct Listener;
    std::unique_ptr<Listener> listener_;
    int port_ = 0;
};

}  // namespace oskelo::test
