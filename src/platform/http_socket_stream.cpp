/*
 * Carries one client connection between a socket and the HTTP library, adding limits on time and
 * size that the library sees only as failed calls. nextRequest waits for the first byte, resets
 * the per-request state and looks at the method; read then drains the buffer that fill tops up
 * from the socket. headByte follows the head and switches phase_ to the body at the blank line,
 * which also changes the deadline used. The reason for a cut-off stays in limit_ until nextRequest
 * clears it, so that call must come before the reads of each request.
 */
#include "platform/http_socket_stream.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace oskelo {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait, so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds kWaitSlice{200};
constexpr std::size_t kReadChunk = 16 * 1024;

// The methods the library routes; any other is read as GET (and the route then decides).
constexpr std::array<std::string_view, 7> kRoutedMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                            "PATCH", "DELETE", "OPTIONS"};

#ifdef _WIN32
int pollOne(socket_t s, short events, int ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    return WSAPoll(&p, 1, ms);
}
int recvSome(socket_t s, char* p, std::size_t n) { return ::recv(s, p, static_cast<int>(n), 0); }
int sendSome(socket_t s, const char* p, std::size_t n) {
    return ::send(s, p, static_cast<int>(n), 0);
}
void closeSocket(socket_t s) {
    ::shutdown(s, SD_BOTH);
    ::closesocket(s);
}
#else
// A signal restarts the poll with the full ms. waitFor passes short slices and works out the
// remaining time after each return, so its deadline still holds apart from such restarts.
int pollOne(socket_t s, short events, int ms) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r;
}
ssize_t recvSome(socket_t s, char* p, std::size_t n) {
    ssize_t r;
    do r = ::recv(s, p, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
}
ssize_t sendSome(socket_t s, const char* p, std::size_t n) {
    ssize_t r;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. MSG_DONTWAIT makes
    // a full send buffer return EAGAIN, so that write goes back to waitFor, where the deadline and
    // the stop check apply.
    do r = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r;
}
void closeSocket(socket_t s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}
#endif

// Leaves ip and port untouched when the socket has no such address to give, for example after the
// peer has gone.
void addressOf(socket_t s, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(s, sa, &len) : ::getsockname(s, sa, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

}  // namespace

HttpSocketStream::HttpSocketStream(socket_t sock, HttpStreamLimits limits,
                                   std::function<bool()> stopping)
    : sock_(sock), limits_(limits), stopping_(std::move(stopping)) {}

// The stream owns the socket from construction on and closes it here.
HttpSocketStream::~HttpSocketStream() { closeSocket(sock_); }

// Waits in slices and asks stopping_ before each: with 450 ms left the polls last up to 200, 200
// and 50 ms. False covers stopping, an expired deadline and a poll error alike. A hang-up counts
// as ready, and the following receive or send reports it.
bool HttpSocketStream::waitFor(short events, Clock::time_point deadline) const {
    for (;;) {
        if (stopping_ && stopping_()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int r = pollOne(sock_, events, static_cast<int>(std::min(left, kWaitSlice).count()));
        if (r > 0) return true;
        if (r < 0) return false;
    }
}

// Adds at most one chunk behind the unread bytes. The buffer is emptied only once everything in it
// was handed out, so off_ stays valid for callers that still hold unread data. On failure limit_
// is set: onTimeout when the wait failed, Closed when the receive gave nothing.
bool HttpSocketStream::fill(Clock::time_point deadline, Limit onTimeout) {
    if (!waitFor(POLLIN, deadline)) {
        limit_ = onTimeout;
        return false;
    }
    if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    const auto n = recvSome(sock_, buf_.data() + old, kReadChunk);
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) {
        limit_ = Limit::Closed;
        return false;
    }
    return true;
}

// False means that no request began and the connection can end. Later failures return true with
// limit_ set, so that the next read fails and the reason can be looked up. buf_ and off_ are
// deliberately not reset, because a client may have sent the start of this request along with the
// previous one.
bool HttpSocketStream::nextRequest(std::chrono::milliseconds idle) {
    phase_ = Phase::Head;
    headBytes_ = 0;
    lineBytes_ = 0;
    firstLine_ = true;
    lastByte_ = 0;
    bodyCap_.reset();
    bodyBytes_ = 0;
    methodReplaced_ = false;
    replied_ = false;
    limit_ = Limit::None;
    if (off_ == buf_.size() && !fill(Clock::now() + idle, Limit::Closed)) return false;
    // Starts at the first byte, not during the idle wait, and is fixed for the whole head: a
    // client that trickles single bytes gains no time.
    headDeadline_ = Clock::now() + limits_.head;

    // The method, so that one the library would refuse outright still reaches the routes.
    std::size_t end;
    while ((end = buf_.find_first_of(" \r\n", off_)) == std::string::npos) {
        if (buf_.size() - off_ > limits_.maxHeadBytes) {
            limit_ = Limit::HeadSize;
            return true;  // the first read reports it
        }
        if (!fill(headDeadline_, Limit::HeadTime)) return true;
    }
    const std::string_view method(buf_.data() + off_, end - off_);
    if (!method.empty() &&
        std::find(kRoutedMethods.begin(), kRoutedMethods.end(), method) == kRoutedMethods.end()) {
        // PROPFIND /a becomes GET /a in place; the buffer shrinks by five bytes while off_ still
        // marks the start. The comparison is case-sensitive, so a lower-case get is replaced too.
        buf_.replace(off_, method.size(), "GET");
        methodReplaced_ = true;
    }
    return true;
}

// Accounts for one head byte; false means the byte must not be handed out. An overlong line only
// sets limit_ and reading goes on to the end of the head. The request line is exempt from that
// check, and a line's length includes its CR and LF: "Host: a" counts as 9.
bool HttpSocketStream::headByte(char c) {
    if (++headBytes_ > limits_.maxHeadBytes) {
        limit_ = Limit::HeadSize;
        return false;
    }
    if (c != '\n') {
        ++lineBytes_;
        lastByte_ = c;
        return true;
    }
    // The library ends a line at LF, takes only CRLF lines, and ends the head at a bare CRLF.
    if (!firstLine_ && lineBytes_ + 1 > limits_.maxLineBytes) limit_ = Limit::LineSize;
    if (lineBytes_ == 1 && lastByte_ == '\r') phase_ = Phase::Body;
    firstLine_ = false;
    lineBytes_ = 0;
    lastByte_ = c;
    return true;
}

ssize_t HttpSocketStream::read(char* ptr, std::size_t size) {
    if (size == 0) return 0;
    // LineSize is the one limit that lets reads continue; after any other, the request stays
    // failed.
    if (limit_ != Limit::None && limit_ != Limit::LineSize) return -1;
    if (off_ == buf_.size()) {
        const bool head = phase_ == Phase::Head;
        // The body's deadline is renewed whenever the buffer runs dry, so it bounds silence and
        // not the total time of a long upload.
        const auto deadline = head ? headDeadline_ : Clock::now() + limits_.bodyIdle;
        if (!fill(deadline, head ? Limit::HeadTime : Limit::BodyIdle)) {
            // A client that closed after a body without length has sent all of it.
            return limit_ == Limit::Closed && !head ? 0 : -1;
        }
    }
    std::size_t n = std::min(size, buf_.size() - off_);
    if (phase_ == Phase::Head) {
        // The head is handed out byte by byte as the library asks for it; past its end the
        // bytes count as body.
        std::size_t i = 0;
        while (i < n && phase_ == Phase::Head) {
            if (!headByte(buf_[off_ + i])) {
                // With earlier bytes in hand, those are returned first and the next read fails on
                // limit_.
                if (i == 0) return -1;
                break;
            }
            ++i;
        }
        // If the head ended within this read, n keeps its full value and the buffered bytes behind
        // the blank line go out in the same call.
        if (phase_ == Phase::Head || limit_ == Limit::HeadSize) n = i;
    }
    if (phase_ == Phase::Body && bodyCap_) {
        // bytes of this read that belong to the body
        if (bodyBytes_ + n > *bodyCap_) {
            limit_ = Limit::BodySize;
            return -1;
        }
        bodyBytes_ += n;
    }
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
}

// Returns size only when everything was sent. Each wait gets a fresh writeIdle, so a slow client
// that keeps taking data is not cut off. After -1 part of the data may already be out, which
// replied_ records.
ssize_t HttpSocketStream::write(const char* ptr, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(POLLOUT, Clock::now() + limits_.writeIdle)) return -1;
        const auto n = sendSome(sock_, ptr + done, size - done);
        if (n < 0) {
#ifndef _WIN32
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
#endif
            return -1;
        }
        done += static_cast<std::size_t>(n);
        replied_ = true;
    }
    return static_cast<ssize_t>(size);
}

// Buffered bytes come first, because the socket no longer reports what fill has already taken from
// it. The poll does not wait.
bool HttpSocketStream::is_readable() const {
    return off_ < buf_.size() || pollOne(sock_, POLLIN, 0) > 0;
}

// Unlike is_readable this may block, up to writeIdle.
bool HttpSocketStream::is_writable() const { return waitFor(POLLOUT, Clock::now() + limits_.writeIdle); }

void HttpSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    addressOf(sock_, true, ip, port);
}

void HttpSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
    addressOf(sock_, false, ip, port);
}

void HttpSocketStream::widenListenQueue(socket_t listener, int backlog) {
    (void)::listen(listener, backlog);  // Windows keeps its first value; POSIX systems take the new one
}

// Makes a single attempt to send and drops whatever did not fit. The socket is closed in either
// case, so the caller must not use it afterwards.
void HttpSocketStream::refuse(socket_t sock, std::string_view reply) {
    (void)sendSome(sock, reply.data(), reply.size());
    closeSocket(sock);
}

}  // namespace oskelo
