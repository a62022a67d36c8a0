// A plain blocking TCP connection to 127.0.0.1, on which a test writes a request piece by piece
// and reads what the server answers. BSD sockets, Winsock on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace oskelo::test {

class RawTcpConnection {
public:
    explicit RawTcpConnection(int port);  // receives time out after 20 s
    ~RawTcpConnection();
    RawTcpConnection(const RawTcpConnection&) = delete;
    RawTcpConnection& operator=(const RawTcpConnection&) = delete;

    bool ok() const { return ok_; }  // connected
    void setReceiveTimeout(std::chrono::milliseconds t);
    bool send(const std::string& s);  // all of it
    void shutdownSend();
    // What the server sends until it closes the connection (or a receive times out).
    std::string readUntilClosed();

private:
    std::uintptr_t sock_;
    bool ok_ = false;
};

}  // namespace oskelo::test
