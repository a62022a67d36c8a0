#include "support/raw_ws_server.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ascii_case.h"
#include "support/ws_test_server.h"

namespace oskelo::test {
namespace {

using Clock = std::chrono::steady_clock;

bool waitReadable(int fd, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

std::string acceptKey(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64] = {};
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

RawWsPeer::~RawWsPeer() { ::close(fd_); }

bool RawWsPeer::sendFrame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f += payload;
    return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

bool RawWsPeer::readExact(char* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        if (!waitReadable(fd_, deadline)) return false;
        const ssize_t r = ::recv(fd_, p, n, 0);
        if (r <= 0) {
            closed_ = true;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<RawWsPeer::Frame> RawWsPeer::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2, deadline)) return std::nullopt;
    std::uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!readExact(reinterpret_cast<char*>(ext), n, deadline)) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    char mask[4] = {};
    if ((h[1] & 0x80) && !readExact(mask, 4, deadline)) return std::nullopt;
    Frame f;
    f.opcode = h[0] & 0x0F;
    f.payload.resize(len);
    if (len > 0 && !readExact(f.payload.data(), len, deadline)) return std::nullopt;
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
    return f;
}

bool RawWsPeer::waitClientClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    while (!closed_ && waitReadable(fd_, deadline)) {
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) closed_ = true;
    }
    return closed_;
}

RawWsServer::RawWsServer() { listenFd_ = listenLoopback(&port_); }
RawWsServer::~RawWsServer() { ::close(listenFd_); }

std::string RawWsServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::unique_ptr<RawWsPeer> RawWsServer::accept(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!waitReadable(listenFd_, deadline)) return nullptr;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<RawWsPeer>(fd);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(fd, deadline) || ::recv(fd, &c, 1, 0) != 1) return nullptr;
        head += c;
    }
    std::string key;
    for (std::size_t pos = 0; pos < head.size();) {
        const auto end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon != std::string::npos && equalsIgnoreAsciiCase(line.substr(0, colon), "sec-websocket-key"))
            key = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return nullptr;
    return peer;
}

}  // namespace oskelo::test
