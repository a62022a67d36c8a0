/*
 * Runs WebSocket connections on one io thread and lets test threads drive them through blocking
 * calls. A TCP connection goes from acceptLoop to serveConnection, which reads the HTTP upgrade,
 * then refuses it or turns its socket into a WsTestPeer and queues that for nextPeer(). Reading is
 * a chain of handlers that fills an inbox; writes are posted to the io thread while the caller
 * waits on a Done. Mutexes guard the state that both sides touch. A second, simpler server accepts
 * TCP connections and only holds them open.
 */
#include "support/ws_test_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/ascii_case.h"

namespace oskelo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One write-like operation handed to the io thread.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    void finish(bool success) {
        {
            std::lock_guard lk(m);
            done = true;
            ok = success;
        }
        cv.notify_all();
    }
    // False both on timeout and when the operation finished with an error.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, timeout, [&] { return done; }) && ok;
    }
};

// Owns the socket and buffers of one upgrade. Handlers hold it by shared_ptr because the
// asynchronous calls keep references into it after serveConnection has returned.
struct Handshake {
    explicit Handshake(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
};

}  // namespace

struct WsTestContext {
    asio::io_context ioc;
    // Keeps ioc.run() from returning while nothing is pending; the server's destructor resets it
    // so that the thread can end.
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<WsTestPeer>> accepted;
    // These two lists let the destructor reach open sockets. They are weak so that they do not
    // keep finished connections alive.
    std::vector<std::weak_ptr<WsTestPeer>> peers;
    std::vector<std::weak_ptr<Handshake>> handshaking;
    int refuse = 0;
    int handshakes = 0;
    bool stopped = false;
};

struct WsTestPeer::Impl {
    Impl(std::shared_ptr<WsTestContext> c, tcp::socket s) : ctx(std::move(c)), ws(std::move(s)) {}
    // Keeps the io_context alive while a peer exists, even after the server object is gone.
    // Declared before ws, so the stream is destroyed first.
    std::shared_ptr<WsTestContext> ctx;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    std::string target;
    std::map<std::string, std::string> headers;
    bool writing = false;  // io thread only

    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<Message> inbox;
    bool ended = false;
    bool paused = false;
    // True while a read is outstanding, so that resumeReading() does not start a second one on the
    // same stream, which Beast does not allow.
    bool reading = false;
    int pings = 0;
    int pongs = 0;
    std::mutex sendMu;

    void closeSocket() {
        error_code ec;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws.next_layer().close(ec);
    }
};

WsTestPeer::WsTestPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Beast calls this from within its read operations, so a peer whose reading has stopped counts
    // no pings or pongs.
    impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        {
            std::lock_guard lk(impl_->m);
            if (kind == websocket::frame_type::ping) ++impl_->pings;
            if (kind == websocket::frame_type::pong) ++impl_->pongs;
        }
        impl_->cv.notify_all();
    });
}

WsTestPeer::~WsTestPeer() = default;

const std::string& WsTestPeer::target() const { return impl_->target; }

std::string WsTestPeer::header(std::string_view name) const {
    // serveConnection stored the names in lower case, so lowering the argument makes the lookup
    // ignore case.
    auto it = impl_->headers.find(toLowerAscii(name));
    return it == impl_->headers.end() ? std::string() : it->second;
}

void WsTestPeer::startReading() { readMore(); }

void WsTestPeer::readMore() {
    // The handler's copy keeps the peer alive while a read is outstanding, even if the test has
    // let go of it.
    auto self = shared_from_this();
    {
        std::lock_guard lk(impl_->m);
        // The flags are checked and changed under one lock. resumeReading() therefore sees either
        // a read that will carry on by itself or none, in which case it starts one.
        if (impl_->paused || impl_->ended) {
            impl_->reading = false;
            return;
        }
        impl_->reading = true;
    }
    impl_->ws.async_read(impl_->buf, [self](error_code ec, std::size_t) {
        auto& I = *self->impl_;
        // Every error ends the connection, a normal close included. Messages already queued stay
        // available to read().
        if (ec) {
            {
                std::lock_guard lk(I.m);
                I.ended = true;
                I.reading = false;
            }
            I.cv.notify_all();
            return;
        }
        Message msg{I.ws.got_binary(), beast::buffers_to_string(I.buf.data())};
        // async_read appends to the buffer, so it has to be emptied before the next message.
        I.buf.consume(I.buf.size());
        {
            std::lock_guard lk(I.m);
            I.inbox.push_back(std::move(msg));
        }
        I.cv.notify_all();
        self->readMore();
    });
}

std::optional<WsTestPeer::Message> WsTestPeer::read(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
    // Checks the inbox rather than ended, so messages that came before the close are still handed
    // out.
    if (impl_->inbox.empty()) return std::nullopt;
    Message m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
}

namespace {

// Runs `start(impl, done)` on the io thread unless another write is still in progress there.
template <class Start>
bool runWrite(const std::shared_ptr<WsTestPeer>& self, WsTestPeer::Impl& impl, Start start) {
    {
        // Once the io thread has stopped, a posted write would not run and the caller would sit
        // out the whole wait.
        std::lock_guard lk(impl.ctx->m);
        if (impl.ctx->stopped) return false;
    }
    // Held through the wait, so a second sender queues here until the first is done.
    std::lock_guard sl(impl.sendMu);
    // Shared with the handlers, because the wait can time out and return before they run.
    auto done = std::make_shared<Done>();
    asio::post(impl.ctx->ioc, [self, &impl, done, start] {
        // sendMu keeps callers apart, but a write whose caller timed out may still be pending
        // here. Starting another on the stream would break Beast's rules, so this one fails
        // instead.
        if (impl.writing) {
            done->finish(false);
            return;
        }
        impl.writing = true;
        start(impl, [self, &impl, done](error_code ec) {
            impl.writing = false;
            done->finish(!ec);
        });
    });
    return done->wait(std::chrono::seconds(5));
}

}  // namespace

bool WsTestPeer::send(const std::string& data, bool binary) {
    // async_write needs the bytes until it completes, which can be after a timed-out call has
    // returned. The completion handler holds this copy until then.
    auto buf = std::make_shared<std::string>(data);
    return runWrite(shared_from_this(), *impl_, [buf, binary](Impl& I, auto finish) {
        I.ws.binary(binary);
        I.ws.async_write(asio::buffer(*buf), [buf, finish](error_code ec, std::size_t) { finish(ec); });
    });
}

bool WsTestPeer::ping(const std::string& payload) {
    return runWrite(shared_from_this(), *impl_, [payload](Impl& I, auto finish) {
        // A control frame carries at most 125 bytes of payload. Passing c_str() also ends the
        // payload at its first zero byte.
        I.ws.async_ping(websocket::ping_data(payload.c_str()), [finish](error_code ec) { finish(ec); });
    });
}

bool WsTestPeer::sendClose(int code) {
    return runWrite(shared_from_this(), *impl_, [code](Impl& I, auto finish) {
        I.ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [finish](error_code ec) { finish(ec); });
    });
}

void WsTestPeer::drop() {
    auto self = shared_from_this();
    // The socket is used on the io thread, so it is closed there too. An outstanding read then
    // fails and marks the connection ended.
    asio::post(impl_->ctx->ioc, [self] { self->impl_->closeSocket(); });
}

void WsTestPeer::pauseReading() {
    std::lock_guard lk(impl_->m);
    impl_->paused = true;
}

void WsTestPeer::resumeReading() {
    auto self = shared_from_this();
    asio::post(impl_->ctx->ioc, [self] {
        bool start;
        {
            std::lock_guard lk(self->impl_->m);
            self->impl_->paused = false;
            start = !self->impl_->reading && !self->impl_->ended;
        }
        // Called with the lock released, since readMore() takes the same mutex.
        if (start) self->readMore();
    });
}

bool WsTestPeer::closed() const {
    std::lock_guard lk(impl_->m);
    return impl_->ended;
}

bool WsTestPeer::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended; });
}

int WsTestPeer::pingsReceived() const {
    std::lock_guard lk(impl_->m);
    return impl_->pings;
}

bool WsTestPeer::waitPings(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->m);
    // n is compared with the total since the connection began, not with the pings that arrive
    // during this wait.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->pings >= n; });
}

int WsTestPeer::pongsReceived() const {
    std::lock_guard lk(impl_->m);
    return impl_->pongs;
}

namespace {

void serveConnection(const std::shared_ptr<WsTestContext>& ctx, tcp::socket sock) {
    auto hs = std::make_shared<Handshake>(std::move(sock));
    {
        std::lock_guard lk(ctx->m);
        // Listed before the first asynchronous step, so the destructor can also close a connection
        // that has sent no request yet.
        ctx->handshaking.push_back(hs);
    }
    http::async_read(hs->sock, hs->buf, hs->req, [ctx, hs](error_code ec, std::size_t) {
        if (ec) return;
        int refuse;
        {
            std::lock_guard lk(ctx->m);
            ++ctx->handshakes;
            // Read when the request has arrived, so a change also applies to connections that are
            // open but have not asked for the upgrade.
            refuse = ctx->refuse;
        }
        ctx->cv.notify_all();
        if (refuse != 0) {
            hs->res = http::response<http::string_body>(static_cast<http::status>(refuse), 11);
            hs->res.body() = "refused\n";
            hs->res.keep_alive(false);
            hs->res.prepare_payload();
            http::async_write(hs->sock, hs->res, [hs](error_code, std::size_t) {
                error_code ignored;
                hs->sock.shutdown(tcp::socket::shutdown_send, ignored);
            });
            return;
        }
        // The socket leaves hs here, so the handshaking list no longer reaches this connection;
        // the peers list takes over for shutdown.
        auto impl = std::make_unique<WsTestPeer::Impl>(ctx, std::move(hs->sock));
        impl->target = std::string(hs->req.target());
        // When a header is repeated, its last value stays.
        for (const auto& f : hs->req) impl->headers[toLowerAscii(f.name_string())] = std::string(f.value());
        auto peer = std::make_shared<WsTestPeer>(std::move(impl));
        {
            std::lock_guard lk(ctx->m);
            ctx->peers.push_back(peer);
        }
        peer->impl().ws.async_accept(hs->req, [ctx, peer, hs](error_code aec) {
            if (aec) return;
            // The first read starts before the peer is queued, so the test does not get a peer
            // that is not reading yet.
            peer->startReading();
            {
                std::lock_guard lk(ctx->m);
                ctx->accepted.push_back(peer);
            }
            ctx->cv.notify_all();
        });
    });
}

void acceptLoop(const std::shared_ptr<WsTestContext>& ctx) {
    ctx->acceptor.async_accept([ctx](error_code ec, tcp::socket sock) {
        // Closing the acceptor in the destructor ends up here. Not accepting again ends the chain.
        if (ec) return;
        serveConnection(ctx, std::move(sock));
        acceptLoop(ctx);
    });
}

}  // namespace

WsTestServer::WsTestServer() : ctx_(std::make_shared<WsTestContext>()) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    ctx_->acceptor.open(ep.protocol());
    ctx_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    ctx_->acceptor.bind(ep);
    ctx_->acceptor.listen();
    port_ = ctx_->acceptor.local_endpoint().port();
    acceptLoop(ctx_);
    // A raw pointer is enough because the destructor joins the thread before it lets go of the
    // context.
    ctx_->thread = std::thread([ctx = ctx_.get()] { ctx->ioc.run(); });
}

WsTestServer::~WsTestServer() {
    {
        std::lock_guard lk(ctx_->m);
        ctx_->stopped = true;
    }
    asio::post(ctx_->ioc, [ctx = ctx_] {
        error_code ec;
        ctx->acceptor.close(ec);
        std::lock_guard lk(ctx->m);
        for (auto& w : ctx->handshaking)
            if (auto hs = w.lock()) hs->sock.close(ec);
        for (auto& w : ctx->peers)
            if (auto p = w.lock()) p->impl().closeSocket();
    });
    // The closing work is posted before the guard goes, so run() cannot return without doing it.
    ctx_->guard.reset();
    ctx_->thread.join();
    std::lock_guard lk(ctx_->m);
    // A queued peer holds the context and the context holds the queue; clearing it breaks that
    // cycle, which would otherwise keep both alive.
    ctx_->accepted.clear();
}

std::string WsTestServer::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::shared_ptr<WsTestPeer> WsTestServer::nextPeer(std::chrono::milliseconds timeout) {
    std::unique_lock lk(ctx_->m);
    if (!ctx_->cv.wait_for(lk, timeout, [&] { return !ctx_->accepted.empty(); })) return nullptr;
    auto p = ctx_->accepted.front();
    ctx_->accepted.pop_front();
    return p;
}

void WsTestServer::refuseUpgrades(int status) {
    std::lock_guard lk(ctx_->m);
    ctx_->refuse = status;
}

int WsTestServer::handshakes() const {
    std::lock_guard lk(ctx_->m);
    return ctx_->handshakes;
}

int unusedLoopbackPort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The acceptor closes on return, which frees the port again.
    return a.local_endpoint().port();
}

struct SilentTcpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::vector<std::unique_ptr<tcp::socket>> open;  // io thread only

    void acceptNext() {
        auto sock = std::make_unique<tcp::socket>(io);
        // Taken before the handler moves sock into itself, since sock is empty after that. The
        // handler owns the socket while the accept is pending.
        auto* raw = sock.get();
        acceptor.async_accept(*raw, [this, sock = std::move(sock)](error_code ec) mutable {
            if (ec) return;  // closed
            // Dropping the socket would close it, and the client would see an end instead of
            // silence.
            open.push_back(std::move(sock));
            acceptNext();
        });
    }
};

SilentTcpServer::SilentTcpServer() : state_(std::make_unique<State>()) {
    port_ = state_->acceptor.local_endpoint().port();
    state_->acceptNext();
    thread_ = std::thread([this] { state_->io.run(); });
}

SilentTcpServer::~SilentTcpServer() {
    asio::post(state_->io, [s = state_.get()] {
        error_code ec;
        s->acceptor.close(ec);
        for (auto& sock : s->open) sock->close(ec);
    });
    thread_.join();  // run() returns once the closed acceptor's handler has run
}

}  // namespace oskelo::test
