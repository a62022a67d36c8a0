// One accepted HTTP connection, read and written under time and size limits, for a server built on
// the HTTP library: a request's head (request line and headers) must arrive whole within its
// time limit and size cap, a body may not fall silent for longer than its idle limit, and a body
// may be capped. A limit that is hit makes the next read fail and is recorded, so the server can
// answer with the fitting status and close. Used by one thread at a time; owns the socket.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oskelo {

struct HttpStreamLimits {
    std::chrono::milliseconds head{10000};      // from the first byte of a request to its blank line
    std::chrono::milliseconds bodyIdle{60000};  // silence between two pieces of a body
    std::chrono::milliseconds writeIdle{60000}; // a reply the client does not read
    std::size_t maxHeadBytes = 64 * 1024;       // request line and headers together
    std::size_t maxLineBytes = 8192;            // one header line with its CRLF, as the library takes it
};

class HttpSocketStream : public httplib::Stream {
public:
    enum class Limit { None, HeadTime, HeadSize, LineSize, BodySize, BodyIdle, Closed };

    HttpSocketStream(socket_t sock, HttpStreamLimits limits, std::function<bool()> stopping);
    ~HttpSocketStream() override;  // shuts the connection down and closes the socket
    HttpSocketStream(const HttpSocketStream&) = delete;
    HttpSocketStream& operator=(const HttpSocketStream&) = delete;

    // Waits up to `idle` for the first byte of the next request; false when the client closed,
    // stayed silent or the server stops. Then starts that request: its head limits apply, the
    // recorded limit and the body cap are cleared. When the request's method is not one the
    // library routes, it is read as "GET" and methodReplaced() says so.
    bool nextRequest(std::chrono::milliseconds idle);
    bool methodReplaced() const { return methodReplaced_; }

    // Caps the body of the current request at n bytes (as they arrive, chunk framing included).
    void capBody(std::size_t n) { bodyCap_ = n; }
    Limit limitHit() const { return limit_; }
    // Bytes of a reply written for the current request.
    bool replied() const { return replied_; }

    using httplib::Stream::write;
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

    // Lets more connections wait for accept() on a listening socket (where the system allows it
    // to be changed after listen()).
    static void widenListenQueue(socket_t listener, int backlog);
    // Sends a short reply without waiting for the client, then closes the socket.
    static void refuse(socket_t sock, std::string_view reply);

private:
    enum class Phase { Head, Body };
    // Waits for bytes until `deadline` (in slices, so a stopping server is noticed); reads them
    // into the buffer. False on time-out, close or error, with the limit recorded.
    bool fill(std::chrono::steady_clock::time_point deadline, Limit onTimeout);
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline) const;
    // Feeds one byte of the head through the line rules; false when a limit is hit.
    bool headByte(char c);

    socket_t sock_;
    HttpStreamLimits limits_;
    std::function<bool()> stopping_;

    std::string buf_;
    std::size_t off_ = 0;

    Phase phase_ = Phase::Head;
    std::chrono::steady_clock::time_point headDeadline_{};
    std::size_t headBytes_ = 0;
    std::size_t lineBytes_ = 0;
    bool firstLine_ = true;
    char lastByte_ = 0;
    std::optional<std::size_t> bodyCap_;
    std::size_t bodyBytes_ = 0;
    bool methodReplaced_ = false;
    bool replied_ = false;
    Limit limit_ = Limit::None;
};

}  // namespace oskelo
