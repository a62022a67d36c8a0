// A WebSocket server run inside a test (Boost.Beast on a thread of its own). Each accepted
// connection becomes a WsTestPeer that the test takes with nextPeer() and drives from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oskelo::test {

struct WsTestContext;  // the server's io thread, shared with its peers

// The server's side of one accepted WebSocket connection. Its messages are read in the background
// and queued for read(); pings from the client are answered by the library and counted.
class WsTestPeer : public std::enable_shared_from_this<WsTestPeer> {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };
    struct Impl;

    explicit WsTestPeer(std::unique_ptr<Impl> impl);
    ~WsTestPeer();

    const std::string& target() const;             // the request target of the upgrade, e.g. "/ws"
    std::string header(std::string_view name) const;  // any letter case; "" when absent

    // The next data message from the client; none on timeout or once the connection ended and
    // every queued message was taken.
    std::optional<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Writes one message and waits until it is written (at most 5 s). False when it could not be.
    bool send(const std::string& data, bool binary = false);
    bool ping(const std::string& payload = "");
    bool sendClose(int code = 1000);  // a close frame; the client's reply ends the connection
    void drop();                      // closes the TCP connection without a close frame

    // Stops reading from the socket after the message being read (the client's writes then stall
    // once the buffers are full), and starts again.
    void pauseReading();
    void resumeReading();

    bool closed() const;  // the connection has ended (either side)
    bool waitClosed(std::chrono::milliseconds timeout);
    int pingsReceived() const;
    bool waitPings(int n, std::chrono::milliseconds timeout);
    int pongsReceived() const;

    // Used by the server that accepted the connection.
    Impl& impl() { return *impl_; }
    void startReading();

private:
    void readMore();

    std::unique_ptr<Impl> impl_;
};

class WsTestServer {
public:
    WsTestServer();  // listens on 127.0.0.1 at a free port
    ~WsTestServer();  // drops every connection and stops
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/ws") const;  // "ws://127.0.0.1:PORT/ws"

    // The next accepted connection, in the order of arrival; null on timeout.
    std::shared_ptr<WsTestPeer> nextPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Answers every later upgrade with this HTTP status instead of accepting it; 0 accepts again.
    void refuseUpgrades(int status);
    int handshakes() const;  // upgrade requests received, refused ones included

private:
    void acceptOne();

    std::shared_ptr<WsTestContext> ctx_;
    int port_ = 0;
};

// Accepts TCP connections and never answers: a server that hangs in the handshake.
class SilentTcpServer {
public:
    SilentTcpServer();
    ~SilentTcpServer();
    int port() const { return port_; }

private:
    struct State;  // the io thread's acceptor and the connections it keeps open
    std::unique_ptr<State> state_;
    int port_ = 0;
    std::thread thread_;
};

// A loopback port that nothing listens on (it was free a moment ago).
int unusedLoopbackPort();

}  // namespace oskelo::test
