/*
 * Runs each HTTP connection on a pool thread and steers the library's request handling through
 * thread-local state. The library passes an accepted socket to enqueue(), whose job leads to
 * process_and_close_socket(). That function loops over the connection's requests, while prepare(),
 * the guard and the error handler run on the same thread and reach the connection through
 * tCurrent. They note there whether the connection must end, and the loop reads this after each
 * request. The stream records which limit was hit, so a general failure can be answered as 408,
 * 413 or 431.
 */
#include "dashboard/bounded_http_server.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "base/ascii_case.h"
#include "base/ascii_space.h"
#include "dashboard/http_replies.h"

namespace oskelo::dashboard {
namespace {

using HR = httplib::Server::HandlerResponse;

constexpr int kListenQueue = 512;

// The request on this thread's connection, for the hooks the library calls while routing it.
struct CurrentRequest {
    HttpSocketStream* stream = nullptr;
    bool close = false;        // end the connection after the reply
    bool badFraming = false;   // the body's length cannot be told
};
// Points at a local of process_and_close_socket() and is null at other times. The static helpers
// therefore test it first, while prepare() relies on it being set.
thread_local CurrentRequest* tCurrent = nullptr;
// Set while the pool runs a connection it refuses on the accepting thread.
thread_local bool tRefusing = false;

// For replies written straight to the socket, without a library Response. The newline is added
// before the size is taken, so the text "busy" gives Content-Length 5.
std::string cannedReply(int status, std::string_view reason, std::string_view text) {
    const std::string body = std::string(text) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
           std::string(kTextContentType) + "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The empty check is needed because all_of() is true for an empty range. Signs and inner spaces
// fail too, so "+5" and "5, 5" are refused.
bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both halves are needed: the flag ends the loop in process_and_close_socket(), the header tells
// the client.
void markClose(httplib::Response& res) {
    if (tCurrent) tCurrent->close = true;
    res.set_header("Connection", "close");
}

}  // namespace

BoundedHttpServer::BoundedHttpServer(ServerLimits limits) : limits_(limits) {
    new_task_queue = [max = limits_.maxConnections] { return new ConnectionPool(max); };
    set_keep_alive_max_count(limits_.keepAliveRequests);
    // The cast drops fractions of a second: 5000 ms becomes 5, 1500 ms becomes 1. The connection
    // loop waits with the exact milliseconds.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keepAliveIdle).count());
    // A limit the stream has hit turns the library's plain failure into its own status.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!tCurrent) return HR::Unhandled;
        switch (tCurrent->stream->limitHit()) {
            case HttpSocketStream::Limit::HeadSize:
            case HttpSocketStream::Limit::LineSize:
                sendError(res, 431, kHeadersTooLarge);
                break;
            case HttpSocketStream::Limit::HeadTime:
            case HttpSocketStream::Limit::BodyIdle:
                sendError(res, 408, kRequestTimeout);
                break;
            case HttpSocketStream::Limit::BodySize:
                sendError(res, 413, kBodyTooLarge);
                break;
            default:
                // An empty 400 is taken as the library's own failure. A reply that already has a
                // text keeps it.
                if (res.status != 400 || !res.body.empty()) return HR::Unhandled;
                sendError(res, 400, kBadRequest);  // a request the library could not read
        }
        markClose(res);
        return HR::Handled;
    }));
    // Lets every request through, but installs the framing check of setGuard() even if no other
    // guard follows.
    setGuard([](const httplib::Request&, httplib::Response&) { return HR::Unhandled; });
}

void BoundedHttpServer::setGuard(HandlerWithResponse guard) {
    set_pre_routing_handler([guard = std::move(guard)](const httplib::Request& req, httplib::Response& res) {
        if (tCurrent && tCurrent->badFraming) {
            sendError(res, 400, kBadRequest);
            markClose(res);
            return HR::Handled;
        }
        return guard(req, res);
    });
}

int BoundedHttpServer::bindLoopback() {
    const int port = bind_to_any_port("127.0.0.1");
    // The library listens with a queue of 5: a burst of connections would wait for SYN
    // retransmissions, seconds each, before the pool could serve or refuse them.
    if (port > 0) HttpSocketStream::widenListenQueue(svr_sock_, kListenQueue);
    return port;
}

// Works in two stages. With n = 1048576, a declared 1048577 returns false at once; otherwise the
// stream enforces the cap, which also covers chunked bodies that declare no length.
bool BoundedHttpServer::capBody(const httplib::Request& req, std::size_t n) {
    if (req.has_header("Content-Length") && req.get_header_value<std::uint64_t>("Content-Length") > n) return false;
    if (tCurrent) tCurrent->stream->capBody(n);
    return true;
}

void BoundedHttpServer::closeAfterReply() {
    if (tCurrent) tCurrent->close = true;
}

void BoundedHttpServer::tooLarge(httplib::Response& res) {
    sendError(res, 413, kBodyTooLarge);
    markClose(res);
}

void BoundedHttpServer::prepare(httplib::Request& req, HttpSocketStream& strm) {
    CurrentRequest& cur = *tCurrent;
    const bool hasLength = req.has_header("Content-Length");
    const bool hasCoding = req.has_header("Transfer-Encoding");
    if (strm.methodReplaced()) cur.close = true;
    if (hasLength) {
        const std::string first = req.get_header_value("Content-Length");
        // Repeated lengths must agree: "5" and "5" pass, "5" and "6" mark the framing as bad, and
        // so does any value that is not all digits.
        for (std::size_t i = 0; i < req.get_header_value_count("Content-Length"); ++i) {
            const std::string v(trimAsciiSpace(req.get_header_value("Content-Length", i)));
            if (!isDigits(v) || v != trimAsciiSpace(first)) cur.badFraming = true;
        }
    }
    if (hasCoding) {
        // Only a chunked body has a length that can be told; with a Content-Length beside it the
        // chunks count, and the connection ends after the reply.
        if (req.get_header_value_count("Transfer-Encoding") != 1 ||
            !equalsIgnoreAsciiCase(trimAsciiSpace(req.get_header_value("Transfer-Encoding")), "chunked"))
            cur.badFraming = true;
        if (hasLength) cur.close = true;
    }
    const bool bodyMethod =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    // Declares the absent body as empty, so that reading it ends at once.
    if (bodyMethod && !hasLength && !hasCoding) req.set_header("Content-Length", "0");
    // The library reads no body for other methods: what follows could not be told from the next
    // request.
    if (!bodyMethod && (hasCoding || (hasLength && req.get_header_value("Content-Length") != "0")))
        cur.close = true;
    if (cur.close) {
        // Headers are a multimap and set_header() adds to it, so the client's own values must go
        // first. The library takes the reply's Connection header from this one.
        req.headers.erase("Connection");
        req.set_header("Connection", "close");
    }
    // Comes last, so the preparer sees the headers as adjusted above.
    if (prepare_) prepare_(req);
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    if (tRefusing) {
        static const std::string busy = cannedReply(503, "Service Unavailable", kTooManyConnections);
        HttpSocketStream::refuse(sock, busy);
        return false;
    }
    // The library sets svr_sock_ to INVALID_SOCKET when it stops, which is how the stream can
    // learn that the server is ending.
    HttpSocketStream strm(sock, limits_.stream, [this] { return svr_sock_ == INVALID_SOCKET; });
    CurrentRequest cur;
    cur.stream = &strm;
    tCurrent = &cur;
    bool ok = false;
    for (std::size_t left = limits_.keepAliveRequests; left > 0; --left) {
        if (!strm.nextRequest(limits_.keepAliveIdle)) break;
        // cur serves the whole connection, so what one request set must not carry over to the
        // next.
        cur.close = false;
        cur.badFraming = false;
        bool clientCloses = false;
        // On the last permitted request left is 1, which makes the library announce the close in
        // its reply.
        ok = process_request(strm, left == 1, clientCloses,
                             [this, &strm](httplib::Request& req) { prepare(req, strm); });
        const auto limit = strm.limitHit();
        if (!strm.replied()) {
            // The request line itself broke a limit: the library wrote nothing.
            if (limit == HttpSocketStream::Limit::HeadSize || limit == HttpSocketStream::Limit::LineSize)
                (void)strm.write(cannedReply(431, "Request Header Fields Too Large", kHeadersTooLarge));
            else if (limit == HttpSocketStream::Limit::HeadTime)
                (void)strm.write(cannedReply(408, "Request Timeout", kRequestTimeout));
        }
        // A LineSize hit does not end the connection by itself; the error handler sets cur.close
        // when it answers one.
        if (!ok || clientCloses || cur.close ||
            (limit != HttpSocketStream::Limit::None && limit != HttpSocketStream::Limit::LineSize))
            break;
    }
    // Cleared before cur and strm leave scope, because the pool thread lives on.
    tCurrent = nullptr;
    return ok;
}

void BoundedHttpServer::ConnectionPool::enqueue(std::function<void()> fn) {
    bool refuse = false;
    {
        std::lock_guard lk(m_);
        if (stopping_ || connections_ >= max_) {
            refuse = true;
        } else {
            ++connections_;
            jobs_.push_back(std::move(fn));
            // connections_ counts queued and served ones, so a thread is added only when all are
            // taken: with 3 threads and 2 connections, a third reuses the idle thread.
            if (threads_.size() < connections_) {
                try {
                    threads_.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    // With other threads running, the job stays queued until one is free. With
                    // none, it is taken back and refused.
                    if (threads_.empty()) {  // nobody would ever serve it
                        fn = std::move(jobs_.back());
                        jobs_.pop_back();
                        --connections_;
                        refuse = true;
                    }
                }
            }
        }
    }
    // Done after the lock is released, since fn() writes to the socket. It ends in
    // process_and_close_socket(), where tRefusing selects the 503.
    if (refuse) {
        tRefusing = true;
        fn();
        tRefusing = false;
        return;
    }
    cv_.notify_one();
}

void BoundedHttpServer::ConnectionPool::work() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        // Also when stopping, queued jobs are run first; a thread leaves only once the queue is
        // empty.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        lk.lock();
        --connections_;
    }
}

void BoundedHttpServer::ConnectionPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        // Joined outside the lock, which the workers need to finish. A second call, as from the
        // destructor, finds no threads left.
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

}  // namespace oskelo::dashboard
