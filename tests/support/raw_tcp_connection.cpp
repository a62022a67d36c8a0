/*
 * Connects to a loopback port in the constructor, then sends and receives raw bytes with blocking
 * calls. Constants and helpers at the top absorb the platform differences, so the methods are
 * written once. The socket is stored as an unsigned integer and cast back to the platform's type
 * for each call.
 */
#include "support/raw_tcp_connection.h"

#ifdef _WIN32
#include "platform/windows/windows_api.h"
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace oskelo::test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed connection
constexpr int kShutSend = SD_SEND;
void closeNative(Native s) { closesocket(s); }
void setTimeout(Native s, std::chrono::milliseconds t) {
    const DWORD ms = static_cast<DWORD>(t.count());
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
using Native = int;
// Without this flag, sending on a connection that the peer has closed raises SIGPIPE, which by
// default ends the test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutSend = SHUT_WR;
void closeNative(Native s) { ::close(s); }
void setTimeout(Native s, std::chrono::milliseconds t) {
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif

Native native(std::uintptr_t s) { return static_cast<Native>(s); }

}  // namespace

RawTcpConnection::RawTcpConnection(int port) {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);  // counted; matched in the destructor
#endif
    const Native s = ::socket(AF_INET, SOCK_STREAM, 0);
    sock_ = static_cast<std::uintptr_t>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded, so a test checks ok() before it goes on.
    ok_ = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    setTimeout(s, std::chrono::seconds(20));  // a server that never answers fails the test instead of hanging it
}

RawTcpConnection::~RawTcpConnection() {
    closeNative(native(sock_));
#ifdef _WIN32
    WSACleanup();
#endif
}

void RawTcpConnection::setReceiveTimeout(std::chrono::milliseconds t) { setTimeout(native(sock_), t); }

bool RawTcpConnection::send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // One call may take only part of the data, so the loop continues from the first unsent
        // byte.
        const int n = static_cast<int>(::send(native(sock_), s.data() + off, static_cast<int>(s.size() - off), kNoSignal));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes one direction only: the server sees the end of the input while its answer can still be
// read.
void RawTcpConnection::shutdownSend() { ::shutdown(native(sock_), kShutSend); }

std::string RawTcpConnection::readUntilClosed() {
    std::string out;
    char buf[4096];
    for (;;) {
        const int n = static_cast<int>(::recv(native(sock_), buf, sizeof buf, 0));
        // Zero is an orderly close and a negative value an error or timeout. Both return what has
        // arrived so far.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace oskelo::test
