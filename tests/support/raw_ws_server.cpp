/*
 * Plays the server end of WebSocket connections over plain TCP. Accepting reads the HTTP upgrade
 * request, answers it, and hands the socket to a peer together with the bytes that were read past
 * the request. The peer then builds and parses frames by hand. Accepts and reads are asynchronous
 * operations run on the calling thread until a deadline, while writes block. The listener and its
 * peers share one io_context, so running it for one of them can also run handlers of the others.
 */
#include "support/raw_ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii_case.h"

namespace oskelo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Shares ownership of the context, so a peer can outlive its server. The member order matters: the
// reference and the socket are built from the pointer above them, and the socket is destroyed
// before the context is released.
struct RawWsIo {
    explicit RawWsIo(std::shared_ptr<asio::io_context> c) : ctx(std::move(c)), sock(*ctx) {}
    std::shared_ptr<asio::io_context> ctx;  // the server's
    asio::io_context& io = *ctx;
    tcp::socket sock;

    // Runs the asynchronous operation that `start` begins until it completes or the deadline
    // passes, when it is cancelled. False on timeout or error; *n is what it transferred.
    template <class Start>
    bool runUntil(Clock::time_point deadline, Start start, error_code* ec, std::size_t* n = nullptr) {
        bool done = false;
        start([&](error_code e, std::size_t k = 0) {
            *ec = e;
            if (n) *n = k;
            done = true;
        });
        // A context that has run out of work stays stopped, and without the restart the next run
        // would return at once.
        io.restart();
        io.run_until(deadline);
        if (!done) {
            error_code ignored;
            sock.cancel(ignored);
            io.restart();
            // The cancelled handler still has to run here, because it refers to locals of this
            // call and to the caller's buffer. The error it reports is then replaced by a timeout.
            io.run();
            *ec = asio::error::timed_out;
        }
        return !*ec;
    }
};

namespace {

// The handshake answer defined by the WebSocket protocol: SHA-1 of the client's key and a fixed
// string, in Base64. The 20-byte digest gives 28 characters.
std::string acceptKey(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64] = {};
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// After a timeout the connection is still open; other errors count as its end.
bool endsConnection(const error_code& ec) { return ec && ec != asio::error::timed_out; }

}  // namespace

RawWsPeer::RawWsPeer(std::shared_ptr<RawWsIo> io, std::string pending) : io_(std::move(io)), pending_(std::move(pending)) {}

RawWsPeer::~RawWsPeer() {
    error_code ignored;
    io_->sock.close(ignored);
}

bool RawWsPeer::sendFrame(int opcode, const std::string& payload) {
    std::string f;
    // The high bit marks the frame as final, and the low bits carry the opcode.
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else {
        // The value 126 announces a two-byte length, high byte first: 300 bytes are sent as 126,
        // 1, 44. A payload must stay below 65536 bytes to fit.
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f += payload;
    error_code ec;
    return asio::write(io_->sock, asio::buffer(f), ec) == f.size() && !ec;
}

bool RawWsPeer::readExact(char* p, std::size_t n, Clock::time_point deadline) {
    // Bytes that came with the upgrade request precede those still in the socket, so they are used
    // first, even after the client has closed.
    const std::size_t fromPending = std::min(n, pending_.size());
    pending_.copy(p, fromPending);
    pending_.erase(0, fromPending);
    p += fromPending;
    n -= fromPending;
    if (n == 0) return true;
    if (closed_) return false;
    error_code ec;
    io_->runUntil(
        deadline, [&](auto done) { asio::async_read(io_->sock, asio::buffer(p, n), done); }, &ec);
    if (endsConnection(ec)) closed_ = true;
    return !ec;
}

std::optional<RawWsPeer::Frame> RawWsPeer::readFrame(std::chrono::milliseconds timeout) {
    // One deadline covers the whole frame, not each of its parts.
    const auto deadline = Clock::now() + timeout;
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2, deadline)) return std::nullopt;
    // Up to 125 this is the length itself; 126 means that two length bytes follow and 127 that
    // eight do. The bytes 1 and 44 give 1 * 256 + 44 = 300.
    std::uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!readExact(reinterpret_cast<char*>(ext), n, deadline)) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    // Stays zero for a frame without a mask, so the XOR below leaves its payload unchanged.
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
    pending_.clear();
    char buf[4096];
    while (!closed_) {
        error_code ec;
        io_->runUntil(
            deadline, [&](auto done) { io_->sock.async_read_some(asio::buffer(buf), done); }, &ec);
        // Data that arrives is dropped and the loop goes on; only an error other than the timeout
        // marks the client as closed.
        if (ec == asio::error::timed_out) break;
        if (ec) closed_ = true;
    }
    return closed_;
}

struct RawWsServer::Listener {
    std::shared_ptr<asio::io_context> ctx = std::make_shared<asio::io_context>();
    asio::io_context& io = *ctx;
    // Port 0 lets the system pick a free port, which the server's constructor reads back from the
    // bound socket.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

RawWsServer::RawWsServer() : listener_(std::make_unique<Listener>()) {
    port_ = listener_->acceptor.local_endpoint().port();
}
RawWsServer::~RawWsServer() = default;

std::string RawWsServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::unique_ptr<RawWsPeer> RawWsServer::accept(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto io = std::make_shared<RawWsIo>(listener_->ctx);
    bool accepted = false;
    error_code ec;
    listener_->acceptor.async_accept(io->sock, [&](error_code e) {
        ec = e;
        accepted = !e;
    });
    listener_->io.restart();
    listener_->io.run_until(deadline);
    if (!accepted) {
        listener_->acceptor.cancel(ec);
        listener_->io.restart();
        listener_->io.run();
        // Checked again because the accept may have completed just before it was cancelled; the
        // connection is then used.
        if (!accepted) return nullptr;
    }
    std::string head;
    std::size_t headEnd = 0;
    if (!io->runUntil(
            deadline, [&](auto done) { asio::async_read_until(io->sock, asio::dynamic_buffer(head), "\r\n\r\n", done); },
            &ec, &headEnd))
        return nullptr;
    // The read may go past the blank line that ends the request, and the first frame may already
    // be in that surplus.
    std::string pending = head.substr(headEnd);
    head.resize(headEnd);
    std::string key;
    for (std::size_t pos = 0; pos < head.size();) {
        // The head was cut right after its blank line, so each line in it ends with CR LF and the
        // search succeeds.
        const auto end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon != std::string::npos && equalsIgnoreAsciiCase(line.substr(0, colon), "sec-websocket-key"))
            key = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
    if (asio::write(io->sock, asio::buffer(reply), ec) != reply.size() || ec) return nullptr;
    return std::make_unique<RawWsPeer>(std::move(io), std::move(pending));
}

}  // namespace oskelo::test
