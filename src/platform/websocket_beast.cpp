// WebSocket client on Boost.Beast. Each connection runs its stream on an io thread of its own; the
// blocking calls of WebSocketConnection hand their work to that thread and wait for the outcome, so
// Beast sees one thread only and answers pings and close frames itself without ever splitting a
// message that is being written.
#include "platform/websocket_client.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/serial_queue.h"
#include "platform/host_facilities.h"
#include "platform/websocket_proxy.h"
#ifdef _WIN32
#include "platform/windows/root_certificates_windows.h"
#endif

namespace oskelo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token a co_await yields a tuple that starts with the error code instead of throwing,
// so dial() can turn each failed step into its own message.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
const char* const kClosedText = "websocket: use of closed connection";
// A close handshake ends within this time, as long as the other control replies may take, even
// when the server never closes TCP: the client then closes it and the read fails.
constexpr std::chrono::milliseconds kCloseHandshakeLimit{1000};
// How often a pending read looks for a close handshake the client began itself (after a frame it
// refuses), which the library does not report.
constexpr std::chrono::milliseconds kCloseWatchTick{250};

struct WsTarget {
    bool tls = false;
    std::string host;        // without brackets, for name lookup, SNI and certificate checks
    std::string port;
    std::string hostHeader;  // host[:port] as written in the URL
    std::string target;      // path and query
};

Result<WsTarget> parseWsUrl(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Error("websocket: malformed URL \"" + url + "\": " + parsed.error().message());
    const auto& u = *parsed;
    WsTarget t;
    const std::string scheme(u.scheme());
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        return Error("websocket: unsupported URL scheme \"" + scheme + "\"");
    }
    t.host = std::string(u.host_address());
    if (t.host.empty()) return Error("websocket: URL without host \"" + url + "\"");
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.hostHeader = std::string(u.encoded_host_and_port());
    t.target = std::string(u.encoded_path());
    if (t.target.empty()) t.target = "/";
    if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
    return t;
}

std::string base64(std::string_view in) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Five input bytes need 4 * 2 + 1 = 9; the returned length is 8, and
    // the resize cuts the NUL off.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// True for a numeric IPv4 or IPv6 address. dial() asks this because the TLS server name extension
// carries DNS names, not addresses.
bool isIpLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Completion of one operation handed to the io thread, awaited by the calling thread.
struct OpWait {
    // Guards done and ec. The waiter may give up before finish() runs, so both sides hold the
    // struct through a shared_ptr and a late finish() still writes to live memory.
    std::mutex m;
    std::condition_variable cv;
    // Kept apart from ec, since a default error code means success and could not tell a finished
    // operation from a pending one.
    bool done = false;
    error_code ec;
    void finish(error_code e) {
        {
            std::lock_guard lk(m);
            done = true;
            ec = e;
        }
        cv.notify_all();
    }
};

// One connection, plain or TLS, with its io thread. Stream, timer and resolver are touched on that
// thread once it runs; callers post work to it and block on a promise or an OpWait. Results that
// must outlast one call live under stateMu_.
class BeastConnection final : public WebSocketConnection {
public:
    using PlainWs = websocket::stream<tcp::socket>;
    using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

    // The work guard keeps run() from returning while nothing is pending, for instance between two
    // reads.
    BeastConnection(bool tls, ssl::context& ctx) : guard_(asio::make_work_guard(ioc_)), resolver_(ioc_) {
        if (tls) {
            tls_ = std::make_unique<TlsWs>(ioc_, ctx);
        } else {
            plain_ = std::make_unique<PlainWs>(ioc_);
        }
        // Started last, when the stream and the other members exist. A failure to start throws
        // std::system_error, which the client's dial() catches.
        thread_ = std::thread([this] { ioc_.run(); });
    }

    // The order matters: close() makes pending operations end, dropping the guard lets run()
    // return once their handlers have run, and join() then waits for that. Joining first would
    // hang. The io thread must not destroy the connection, as it would join itself.
    ~BeastConnection() override {
        close();
        guard_.reset();
        thread_.join();
    }

    Result<WsMessage> read() override {
        // Held until the message arrives, so a second reader queues here and then sees any error
        // the first one stored.
        std::lock_guard rl(readMu_);
        {
            std::lock_guard lk(stateMu_);
            if (readErr_) return *readErr_;
            if (closed_) return Error(kClosedText);
        }
        // Shared because the promise passes from the posted job to the completion handler, which
        // runs after that job has returned.
        auto p = std::make_shared<std::promise<Result<WsMessage>>>();
        auto f = p->get_future();
        asio::post(ioc_, [this, p] {
            withStream([&](auto& ws) {
                readPending_ = true;
                closingSince_.reset();
                // Started before the read, so that a close handshake begun by the library during
                // this read is noticed even though no callback reports it.
                watchClose(Clock::now() + kCloseWatchTick);
                ws.async_read(readBuf_, [this, p, &ws](error_code ec, std::size_t) {
                    // Marks the watch as over before cancelling it: a timer handler that is
                    // already queued can no longer be cancelled, but it sees the flag and returns.
                    readPending_ = false;
                    closeWatch_.cancel();
                    if (ec) {
                        p->set_value(readError(ws, ec));
                        return;
                    }
                    WsMessage m;
                    m.binary = ws.got_binary();
                    m.data = beast::buffers_to_string(readBuf_.data());
                    // Empties the buffer after the copy; otherwise the next message would be
                    // appended to this one.
                    readBuf_.consume(readBuf_.size());
                    p->set_value(std::move(m));
                });
            });
        });
        // stateMu_ must not be held during this wait, because readError() takes it on the io
        // thread before the promise is set.
        auto r = f.get();
        if (!r) {
            std::lock_guard lk(stateMu_);
            // The first failure is kept, and later reads return it without touching the stream.
            if (!readErr_) readErr_ = r.error();
        }
        return r;
    }

    Status writeText(std::string_view text, std::chrono::milliseconds deadline) override {
        // The text is copied because write() can time out and return while async_write is still
        // sending from the buffer; the handler keeps the copy alive until then.
        auto data = std::make_shared<std::string>(text);
        return write(deadline, [data](auto& ws, std::shared_ptr<OpWait> w) {
            // Marks the outgoing message as text. This is set on the io thread just before the
            // write, as it changes the state of the stream.
            ws.text(true);
            ws.async_write(asio::buffer(*data), [data, w](error_code ec, std::size_t) { w->finish(ec); });
        });
    }

    Status ping(std::chrono::milliseconds deadline) override {
        return write(deadline, [](auto& ws, std::shared_ptr<OpWait> w) {
            ws.async_ping({}, [w](error_code ec) { w->finish(ec); });
        });
    }

    void close() override {
        {
            // closed_ is set before the socket is shut, so the transport errors that follow are
            // reported as use of a closed connection.
            std::lock_guard lk(stateMu_);
            if (closed_) return;
            closed_ = true;
        }
        // Posted because the socket belongs to the io thread. close() therefore returns without
        // waiting for the shutdown, and a blocked read() wakes when its operation fails.
        asio::post(ioc_, [this] { shutdownSocket(); });
    }

    // Runs the whole opening of the connection on the io thread; `done` is called with its outcome.
    void startDial(WsTarget target, std::optional<ProxyServer> proxy, std::vector<std::pair<std::string, std::string>> headers,
                   std::function<void(Status)> done) {
        // The dial runs as a coroutine that owns its arguments, so nothing refers to the caller's
        // data if the caller stops waiting. `done` is called on the io thread, and an exception
        // that escapes dial() becomes a plain error.
        asio::co_spawn(
            ioc_,
            [this, target = std::move(target), proxy = std::move(proxy), headers = std::move(headers)]() mutable {
                return dial(std::move(target), std::move(proxy), std::move(headers));
            },
            [done = std::move(done)](std::exception_ptr ex, Status st) {
                if (ex) {
                    done(Error("websocket: dial failed"));
                } else {
                    done(std::move(st));
                }
            });
    }

private:
    // Calls f with whichever stream exists. The two stream types have no common base, so f has to
    // be generic; the stream may be used on the io thread alone.
    template <class F>
    void withStream(F&& f) {
        if (tls_) {
            f(*tls_);
        } else {
            f(*plain_);
        }
    }

    tcp::socket& socket() { return tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_); }

    using Clock = std::chrono::steady_clock;

    // On the io thread, while a read is pending: once the stream is closing (a close frame came,
    // or the library answered a bad frame with one), the socket is shut after the limit.
    void watchClose(Clock::time_point at) {
        // Moving the expiry cancels an earlier wait, whose handler gets an error and returns. So
        // rearming replaces the watch instead of adding a second one.
        closeWatch_.expires_at(at);
        closeWatch_.async_wait([this](error_code ec) {
            if (ec || !readPending_) return;
            // The library's own close shows only as a stream that is no longer open. If it begins
            // 100 ms after the read started, the tick at 250 ms sees it, and the socket is shut at
            // 1250 ms.
            if (!closingSince_) {
                bool open = true;
                withStream([&](auto& ws) { open = ws.is_open(); });
                if (open) return watchClose(Clock::now() + kCloseWatchTick);
                closingSince_ = Clock::now();
            }
            // The time is checked again because a handler that was queued before a rearm can run
            // early; it then waits for the remainder.
            if (Clock::now() >= *closingSince_ + kCloseHandshakeLimit) return shutdownSocket();
            watchClose(*closingSince_ + kCloseHandshakeLimit);
        });
    }

    void onControlFrame(websocket::frame_type kind) {
        // Runs on the io thread while a read processes frames. Pings and pongs need no action
        // here, and a limit that is already running is not extended by a further close frame.
        if (kind != websocket::frame_type::close || closingSince_) return;
        closingSince_ = Clock::now();
        watchClose(*closingSince_ + kCloseHandshakeLimit);
    }

    // Makes pending operations finish with an error, whatever stage the connection is in. The
    // errors are ignored since the socket may be unconnected or closed already, which also makes a
    // repeated call harmless.
    void shutdownSocket() {
        error_code ec;
        closeWatch_.cancel();
        resolver_.cancel();
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }

    // Picks the error by priority: a close code from the server, then a local close(), then the
    // transport error. Code 1001 with reason "bye" gives "websocket: close 1001 bye".
    template <class Ws>
    Error readError(Ws& ws, error_code ec) {
        // A close frame whose handshake the server left unfinished still names its code.
        if (ec == websocket::error::closed || (closingSince_ && ws.reason().code != websocket::close_code::none)) {
            const auto& r = ws.reason();
            std::string text = "websocket: close " + std::to_string(static_cast<int>(r.code));
            if (!r.reason.empty()) text += " " + std::string(r.reason.data(), r.reason.size());
            return Error(text);
        }
        {
            std::lock_guard lk(stateMu_);
            if (closed_) return Error(kClosedText);
        }
        return Error("websocket: read: " + ec.message());
    }

    // Common part of writeText() and ping(): `start` launches the operation on the io thread and
    // the caller waits for its OpWait. The deadline counts from the posting, not from the wait for
    // writeMu_.
    template <class Start>
    Status write(std::chrono::milliseconds deadline, Start start) {
        std::lock_guard wl(writeMu_);
        {
            std::lock_guard lk(stateMu_);
            if (writeErr_) return *writeErr_;
            if (closed_) return Error(kClosedText);
        }
        auto w = std::make_shared<OpWait>();
        asio::post(ioc_, [this, w, start] { withStream([&](auto& ws) { start(ws, w); }); });
        std::optional<Error> failure;
        {
            std::unique_lock lk(w->m);
            // Giving up does not cancel the operation. With a deadline of 100 ms and a write of
            // 150 ms the caller returns at 100, finish() runs at 150 unobserved, and the next
            // write gets the stored timeout error.
            if (!w->cv.wait_for(lk, deadline, [&] { return w->done; })) {
                // The frame may be half written: the stream takes no further writes from now on.
                failure = Error("websocket: write: i/o timeout");
            } else if (w->ec) {
                failure = Error("websocket: write: " + w->ec.message());
            }
        }
        if (!failure) return {};
        std::lock_guard lk(stateMu_);
        // A close() during the wait explains the failure better than the socket error or timeout
        // it caused.
        if (closed_ && !writeErr_) failure = Error(kClosedText);
        if (!writeErr_) writeErr_ = *failure;
        return *writeErr_;
    }

    // Opens the connection in layers: lookup, TCP, an optional proxy tunnel, optional TLS, then
    // the WebSocket upgrade. Each layer runs over the one before, so the order is fixed, and the
    // first failure ends the dial with a message naming the step.
    asio::awaitable<Status> dial(WsTarget t, std::optional<ProxyServer> proxy,
                                 std::vector<std::pair<std::string, std::string>> headers) {
        // With a proxy, only the proxy's name is looked up here; the target's name travels in the
        // CONNECT request.
        const std::string connectHost = proxy ? proxy->host : t.host;
        const std::string connectPort = proxy ? proxy->port : t.port;
        auto [rec, endpoints] = co_await resolver_.async_resolve(connectHost, connectPort, kAsTuple);
        if (rec) co_return Error("websocket: dial: lookup " + connectHost + ": " + rec.message());
        auto [cec, ep] = co_await asio::async_connect(socket(), endpoints, kAsTuple);
        if (cec) co_return Error("websocket: dial " + connectHost + ":" + connectPort + ": " + cec.message());
        error_code ignored;
        // Small frames go out at once instead of being held back for more data. A failure is
        // ignored, since the connection works without the option.
        socket().set_option(tcp::no_delay(true), ignored);

        if (proxy) {
            // An IPv6 address needs its brackets back, or its colons would run into the port:
            // "::1" and "443" become "[::1]:443".
            const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
            http::request<http::empty_body> req{http::verb::connect, authority, 11};
            req.set(http::field::host, authority);
            if (!proxy->userinfo.empty()) req.set(http::field::proxy_authorization, "Basic " + base64(proxy->userinfo));
            auto [wec, wn] = co_await http::async_write(socket(), req, kAsTuple);
            if (wec) co_return Error("websocket: proxy " + connectHost + ": " + wec.message());
            // Used for the proxy's response alone. In both TLS and the WebSocket upgrade the
            // client speaks first, so no tunnel data is expected behind the response.
            beast::flat_buffer buf;
            http::response_parser<http::empty_body> parser;
            parser.skip(true);  // a CONNECT response has no body
            auto [rdec, rn] = co_await http::async_read(socket(), buf, parser, kAsTuple);
            if (rdec) co_return Error("websocket: proxy " + connectHost + ": " + rdec.message());
            const auto& res = parser.get();
            if (res.result_int() != 200)
                co_return Error("websocket: proxy refused the tunnel: " + std::to_string(res.result_int()) + " " +
                                std::string(res.reason()));
        }

        if (tls_) {
            auto& stream = tls_->next_layer();
            if (!isIpLiteral(t.host) && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
                co_return Error("websocket: tls: cannot set the server name");
            // Must be set before the handshake. The callback compares the certificate with the
            // target host, not the proxy, so a proxied connection is still checked end to end.
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(t.host));
            auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kAsTuple);
            if (hec) co_return Error("websocket: tls: " + hec.message());
        }

        websocket::response_type res;
        error_code hsec;
        // The stream stores this decorator, so it holds its own copy of the headers. set()
        // replaces a field of the same name: of two equal names the last value is sent.
        auto decorate = websocket::stream_base::decorator([headers](websocket::request_type& r) {
            for (const auto& [k, v] : headers) r.set(k, v);
        });
        if (tls_) {
            tls_->set_option(std::move(decorate));
            std::tie(hsec) = co_await tls_->async_handshake(res, t.hostHeader, t.target, kAsTuple);
        } else {
            plain_->set_option(std::move(decorate));
            std::tie(hsec) = co_await plain_->async_handshake(res, t.hostHeader, t.target, kAsTuple);
        }
        if (hsec) {
            const int status = res.result_int();
            // A refused upgrade, such as a 403, passes its status on as the error's code. A
            // response with 101 that fails the protocol checks is reported by message instead.
            if (status != 0 && status != 101) co_return Error::httpStatus("websocket: bad handshake", status);
            co_return Error("websocket: handshake: " + hsec.message());
        }
        // Installed before the dial reports success, so the first read already has it.
        withStream([this](auto& ws) {
            ws.control_callback([this](websocket::frame_type kind, beast::string_view) { onControlFrame(kind); });
        });
        co_return Status{};
    }

    // Declared first because the guard, resolver, streams and timer are built on it and have to be
    // destroyed before it.
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    tcp::resolver resolver_;
    // The constructor fills one of these two; which one is set decides between plain and TLS for
    // the connection's whole life.
    std::unique_ptr<PlainWs> plain_;
    std::unique_ptr<TlsWs> tls_;
    beast::flat_buffer readBuf_;
    // io thread only: the close handshake watch of the pending read
    asio::steady_timer closeWatch_{ioc_};
    bool readPending_ = false;
    // When closing was first noticed during the current read; empty while the stream counts as
    // open.
    std::optional<Clock::time_point> closingSince_;
    std::thread thread_;

    std::mutex readMu_;   // one read at a time
    std::mutex writeMu_;  // one write or ping at a time
    // Taken after readMu_ or writeMu_ where both are needed, and held briefly, so close() does not
    // wait for a blocked read or write.
    std::mutex stateMu_;  // the fields below
    bool closed_ = false;
    // Separate from writeErr_: a write that timed out blocks further writes but leaves reading
    // possible.
    std::optional<Error> readErr_;
    std::optional<Error> writeErr_;
};

// Outcome of a dial, shared by the io thread and the waiting caller.
struct DialWait {
    // Held by shared_ptr in the io thread's callback and the cancel callback, both of which may
    // run after the dialling call has returned.
    std::mutex m;
    std::condition_variable cv;
    std::optional<Status> result;
    bool cancelled = false;
};

// Abandoned dials are released here, one after another on one thread that exists only while
// some wait: a name lookup in progress cannot be interrupted, and the dialler must not wait
// for it. Without a thread, the releasing job is dropped and so runs where it was pushed.
SerialQueue& abandonedDials() {
    // The queue is allocated and not destroyed, so a detached thread can still use it while the
    // process exits.
    static auto* queue = new std::shared_ptr<SerialQueue>(std::make_shared<SerialQueue>([](std::function<void()> job) {
        try {
            std::thread(std::move(job)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }));
    return **queue;
}

class BeastWebSocketClient final : public WebSocketClient {
public:
    // The TLS context with its root certificates is loaded once here and serves the connections
    // this client dials.
    BeastWebSocketClient() : ctx_(ssl::context::tls_client) {
        error_code ec;
        ctx_.set_default_verify_paths(ec);
#ifdef _WIN32
        // OpenSSL's default paths do not cover the Windows certificate store, so those roots are
        // added to the context.
        win::addWindowsRootCertificates(SSL_CTX_get_cert_store(ctx_.native_handle()));
#endif
        ctx_.set_verify_mode(ssl::verify_peer, ec);
    }

    // Starts the dial on the connection's own thread and waits for a result, a cancel or the
    // timeout, whichever comes first. URL and proxy errors return before a thread is created.
    Result<std::shared_ptr<WebSocketConnection>> dial(const WsDialRequest& req) override {
        auto target = parseWsUrl(req.url);
        if (!target) return target.error();
        auto proxy = proxyFromEnvironment(target->tls, target->host, target->port);
        if (!proxy) return proxy.error();
        if (req.cancel && req.cancel->raised()) return Error("websocket: dial cancelled");

        std::unique_ptr<BeastConnection> conn;
        try {
            conn = std::make_unique<BeastConnection>(target->tls, ctx_);
        } catch (const std::system_error& e) {
            return Error::system(std::string("websocket: no thread for the connection: ") + e.what(), e.code().value());
        }
        auto w = std::make_shared<DialWait>();
        conn->startDial(std::move(*target), std::move(*proxy), req.headers, [w](Status st) {
            {
                std::lock_guard lk(w->m);
                w->result = std::move(st);
            }
            w->cv.notify_all();
        });
        if (req.cancel) {
            req.cancel->onRaise([w] {
                {
                    std::lock_guard lk(w->m);
                    w->cancelled = true;
                }
                w->cv.notify_all();
            });
        }

        std::optional<Error> abandoned;
        {
            std::unique_lock lk(w->m);
            // One timeout covers lookup, connect, proxy, TLS and upgrade together. The wait
            // returns false if neither a result nor a cancel came in time, which selects the error
            // text below.
            const bool finished = w->cv.wait_for(lk, req.timeout, [&] { return w->result || w->cancelled; });
            // A cancel wins even if the dial has just succeeded, so a caller that cancelled does
            // not receive a connection.
            if (w->result && !w->cancelled) {
                if (!w->result->ok()) {
                    Error e = w->result->error();
                    lk.unlock();
                    // Returning destroys conn, which joins its io thread; the dial has ended by
                    // then, so no lookup or handshake holds this up.
                    return e;
                }
            } else {
                abandoned = finished ? Error("websocket: dial cancelled") : Error("websocket: dial: i/o timeout");
            }
        }
        if (abandoned) {
            // A name lookup in progress cannot be interrupted; let it end away from the caller.
            conn->close();
            std::shared_ptr<BeastConnection> c = std::move(conn);
            abandonedDials().push([c]() mutable { c.reset(); });
            return *abandoned;
        }
        return std::shared_ptr<WebSocketConnection>(std::move(conn));
    }

private:
    ssl::context ctx_;
};

}  // namespace

// Each call builds a client with its own TLS context and loads the roots again, so one client is
// best kept for many dials.
std::shared_ptr<WebSocketClient> makeBeastWebSocketClient() { return std::make_shared<BeastWebSocketClient>(); }

}  // namespace oskelo
