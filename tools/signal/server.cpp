/*
 * Accepts TCP connections and serves each in its own coroutine: plain HTTP requests get the
 * receive page or an error, and an upgrade on /ws turns the connection into a WsClient. WsClient
 * decodes incoming messages for the Hub and queues the messages delivered to it, writing one at a
 * time. listen must succeed before run, since it creates the State that holds the io_context, the
 * acceptor and the Hub. run then drives everything on the calling thread, which is why the queue,
 * the flags and the connection count need no locks.
 */
#include "signal/server.h"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "dashboard/favicon.h"
#include "signal/hub.h"

namespace oskelo::signal {

std::string_view receivePage();  // embedded from receive_page.html

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token a failed operation returns its error_code as the first tuple element instead of
// throwing.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// For one request on a connection: the time to read it and to write its reply, taken together.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// How long a connection being closed with a last message may take to send it and close.
constexpr auto kCloseGrace = std::chrono::seconds(10);

// A receive page lives at "/<slug>/": one non-empty path segment and a trailing slash.
bool isReceivePagePath(std::string_view path) {
    if (path.size() < 3 || path.front() != '/' || path.back() != '/') return false;
    return path.substr(1, path.size() - 2).find('/') == std::string_view::npos;
}

std::string_view pathOf(std::string_view target) {
    auto q = target.find_first_of("?#");
    return q == std::string_view::npos ? target : target.substr(0, q);
}

// One WebSocket client. It must be owned by a shared_ptr, because its pending handlers hold one to
// keep the object alive. Its state moves one way: closing_ takes no new messages but still sends
// the queue, ending_ stops sending too, and left_ records that the hub has been told.
class WsClient final : public Peer, public std::enable_shared_from_this<WsClient> {
public:
    WsClient(websocket::stream<beast::tcp_stream> ws, Hub& hub)
        : ws_(std::move(ws)), hub_(hub), closeTimer_(ws_.get_executor()) {}

    // The limits count the message being written too, as it leaves the queue only when its write
    // completes. Past either limit the client is dropped and this message is lost.
    void deliver(const SignalMessage& m) override {
        if (ending_ || closing_) return;
        std::string text = encodeSignalMessage(m);
        if (queue_.size() >= kMaxQueuedMessages || queuedBytes_ + text.size() > kMaxQueuedBytes) {
            disconnectLater();  // a client that does not read its messages is dropped
            return;
        }
        queuedBytes_ += text.size();
        queue_.push_back(std::move(text));
        if (!writing_) writeNext();
    }

    // Posts end() rather than calling it, so that Hub::disconnected does not run inside the
    // caller; ending_ is set at once and stops further deliveries.
    void disconnectLater() override {
        if (ending_) return;
        ending_ = true;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
    }

    // The last message goes out after what is queued; then a close handshake, all within the
    // grace time. The hub forgets this client at once, outside its own call.
    void deliverThenClose(const SignalMessage& last) override {
        if (ending_ || closing_) return;
        // Must come before closing_ is set, since deliver ignores messages once it is.
        deliver(last);
        if (ending_) return;  // the queue was full: dropped already
        closing_ = true;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->leaveHub(); });
        closeTimer_.expires_after(kCloseGrace);
        closeTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->end();
        });
        if (!writing_) closeHandshake();
    }

    // Leaves the hub (once) and closes the network connection.
    void end() {
        // May run more than once: leaveHub has its own guard, and errors from a socket already
        // closed are ignored. Closing the socket makes a pending read in serve fail, which ends
        // its loop.
        ending_ = true;
        leaveHub();
        closeTimer_.cancel();
        error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    asio::awaitable<void> serve(http::request<http::string_body> req) {
        auto self = shared_from_this();
        // The HTTP deadline set in connection would otherwise still apply; from here the WebSocket
        // stream's own timeouts take over.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessageBytes);
        auto [aec] = co_await ws_.async_accept(req, kAsTuple);
        if (aec) {
            end();
            co_return;
        }
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buf, kAsTuple);
            if (ec || ending_) break;
            if (closing_) {  // read only to see the client's close
                buf.consume(buf.size());
                continue;
            }
            auto msg = decodeSignalMessage(beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
            if (!msg) break;  // not a signaling message: this client is closed, nobody else
            hub_.handle(*this, *msg);
        }
        end();
    }

private:
    void leaveHub() {
        if (left_) return;
        // Set before the call, so that a call back into this client cannot report it twice.
        left_ = true;
        hub_.disconnected(*this);
    }

    void closeHandshake() {
        ws_.async_close(websocket::close_code::policy_error, [self = shared_from_this()](error_code) { self->end(); });
    }

    void writeNext() {
        writing_ = true;
        ws_.text(true);
        // The buffer only points at queue_.front(): push_back on a deque leaves that string in
        // place, and it is popped only after the write.
        ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) {
                self->disconnectLater();
                return;
            }
            self->queuedBytes_ -= self->queue_.front().size();
            self->queue_.pop_front();
            if (self->ending_) return;
            // Beast allows one write at a time, so the next one starts here; the close waits for
            // an empty queue, which puts it after the last message.
            if (!self->queue_.empty()) self->writeNext();
            else if (self->closing_) self->closeHandshake();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    Hub& hub_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool ending_ = false;
    bool closing_ = false;  // a last message is on its way; then the connection ends
    bool left_ = false;
    asio::steady_timer closeTimer_;
};

http::response<http::string_body> textReply(const http::request<http::string_body>& req, http::status status,
                                            std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    return res;
}

http::response<http::string_body> pageReply(const http::request<http::string_body>& req) {
    const auto path = pathOf(req.target());
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = textReply(req, http::status::method_not_allowed, "Method not allowed\n");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    if (!isReceivePagePath(path)) return textReply(req, http::status::not_found, "404 page not found\n");
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // Built once, on the first request for the page; each reply gets a copy.
    static const std::string page = withFavicon(receivePage());  // the site icon inside the page
    res.body() = page;
    res.keep_alive(req.keep_alive());
    return res;
}

}  // namespace

struct SignalServer::State {
    // Declared first and so destroyed last: the acceptor needs it, and clients held by pending
    // handlers go with it, after the hub. A WsClient destructor must therefore not use the hub.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    Hub hub;
    std::size_t connections = 0;

    explicit State(const ServerOptions& o)
        : hub(IceHandout(o.iceServers, o.turnAuth), Hub::Clock::now, o.maxShares) {}

    asio::awaitable<void> connection(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buf;
        for (;;) {
            // A parser reads one message only, so each round makes a new one; buf lives outside
            // the loop because it may already hold the start of the next request.
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            stream.expires_after(kHttpTimeout);
            auto [ec, n] = co_await http::async_read(stream, buf, parser, kAsTuple);
            if (ec) break;
            auto req = parser.release();
            if (websocket::is_upgrade(req)) {
                if (pathOf(req.target()) == "/ws") {
                    // stream is moved from here on, hence the co_return: the shutdown after the
                    // loop must not touch it. Waiting for serve keeps the client counted in
                    // connections.
                    auto client = std::make_shared<WsClient>(websocket::stream<beast::tcp_stream>(std::move(stream)), hub);
                    co_await client->serve(std::move(req));
                    co_return;
                }
                auto res = textReply(req, http::status::not_found, "404 page not found\n");
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, kAsTuple);
                break;
            }
            auto res = pageReply(req);
            res.prepare_payload();
            if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays that of the page
            http::serializer<false, http::string_body> sr{res};
            if (req.method() == http::verb::head) sr.split(true);
            auto [wec, wn] = req.method() == http::verb::head ? co_await http::async_write_header(stream, sr, kAsTuple)
                                                               : co_await http::async_write(stream, sr, kAsTuple);
            if (wec || !res.keep_alive()) break;
        }
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kAsTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;  // e.g. out of descriptors for a moment
            }
            if (connections >= kMaxConnections) {
                error_code ignored;
                sock.close(ignored);
                continue;
            }
            ++connections;
            // The handler runs when the coroutine ends, by return or by exception, and takes back
            // the increment above.
            asio::co_spawn(ioc, connection(std::move(sock)), [this](std::exception_ptr) { --connections; });
        }
    }
};

// Defined here because unique_ptr needs the complete State to destroy it.
SignalServer::SignalServer() = default;
SignalServer::~SignalServer() = default;

Result<std::string> SignalServer::listen(const ServerOptions& options) {
    st_ = std::make_unique<State>(options);
    // The last colon splits host and port, so "[::1]:8765" gives "[::1]" and "8765"; the brackets
    // come off below, for the resolver.
    const auto colon = options.listen.rfind(':');
    std::string host = options.listen.substr(0, colon);
    const std::string port = options.listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(st_->ioc);
    error_code ec;
    auto endpoints = host.empty() ? resolver.resolve(tcp::v4(), "0.0.0.0", port, tcp::resolver::passive, ec)
                                  : resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || endpoints.empty()) return Error("listen " + options.listen + ": " + (ec ? ec.message() : "no address"));
    // Only the first address is used, even when the name resolves to several.
    const tcp::endpoint ep = endpoints.begin()->endpoint();
    auto& acc = st_->acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("listen " + options.listen + ": " + ec.message());
    // Asks the socket, since with port 0 the system picks the real port during bind.
    const auto bound = acc.local_endpoint(ec);
    if (ec) return Error("listen " + options.listen + ": " + ec.message());
    const std::string addr = bound.address().to_string();
    return (bound.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(bound.port());
}

void SignalServer::run() {
    asio::signal_set signals(st_->ioc, SIGINT, SIGTERM);
    // stop() makes run() return without waiting for open connections to finish.
    signals.async_wait([this](error_code, int) { st_->ioc.stop(); });
    asio::co_spawn(st_->ioc, st_->acceptLoop(), asio::detached);
    st_->ioc.run();
}

}  // namespace oskelo::signal
