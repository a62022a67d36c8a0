// The dashboard's HTTP server: the HTTP library's routing and replies, with connections that
// cannot hold it. At most `maxConnections` are served at once (each by a thread of a pool that
// grows up to that number); the next one gets 503 at once. A request's head must arrive within
// its time limit and size cap (431 past the cap), a body may not fall silent past its idle limit,
// an idle connection closes after `keepAliveIdle`, and a route may cap its body (413 past it).
// A request that names neither Content-Length nor Transfer-Encoding has no body.
// The handlers run on the pool's threads; capBody() acts on the request of the calling thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_socket_stream.h"

namespace oskelo::dashboard {

struct ServerLimits {
    HttpStreamLimits stream;
    std::chrono::milliseconds keepAliveIdle{5000};
    std::size_t keepAliveRequests = 1000;
    std::size_t maxConnections = 256;
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(ServerLimits limits);

    // Binds to a port of 127.0.0.1 that the system picks; the port, or -1.
    int bindLoopback();

    // Called with each request after its head is read and before it is routed.
    void setRequestPreparer(std::function<void(httplib::Request&)> prepare) { prepare_ = std::move(prepare); }
    // Replaces the library's pre-routing hook; refusals of the request's framing come first.
    void setGuard(HandlerWithResponse guard);

    // For the request being handled on this thread: its body may hold at most n bytes. False
    // when its declared length is already larger (the caller then answers 413 with tooLarge()).
    static bool capBody(const httplib::Request& req, std::size_t n);
    // Ends the connection after the reply of the request on this thread.
    static void closeAfterReply();

    static void tooLarge(httplib::Response& res);

private:
    bool process_and_close_socket(socket_t sock) override;
    void prepare(httplib::Request& req, HttpSocketStream& strm);

    // Runs each connection on a thread of its own, up to the limit; refuses the rest.
    class ConnectionPool : public httplib::TaskQueue {
    public:
        explicit ConnectionPool(std::size_t max) : max_(max) {}
        ~ConnectionPool() override { shutdown(); }
        void enqueue(std::function<void()> fn) override;
        void shutdown() override;

    private:
        void work();
        std::mutex m_;
        std::condition_variable cv_;
        std::deque<std::function<void()>> jobs_;
        std::vector<std::thread> threads_;
        std::size_t max_;
        std::size_t connections_ = 0;  // queued or being served
        std::size_t idle_ = 0;
        bool stopping_ = false;
    };

    ServerLimits limits_;
    std::function<void(httplib::Request&)> prepare_;
};

}  // namespace oskelo::dashboard
