#include "core/session.h"

#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/session_constants.h"
#include "core/signal_link.h"
#include "core/task_runner.h"
#include "core/ui_hooks.h"
#include "platform/websocket_client.h"

namespace oskelo {

namespace {

// Pings one session's connection every kKeepaliveInterval until the session's done signal.
// The timer lives on the task pool; the ping itself, which may wait for the link's write lock and then up to
// the write deadline, runs on a tracked task of its own so the pool never blocks.
class Keepalive : public std::enable_shared_from_this<Keepalive> {
public:
    Keepalive(SignalLink& link, TaskRunner& tasks, std::shared_ptr<WebSocketConnection> conn, OneShotPtr done)
        : link_(link),
          tasks_(tasks),
          conn_(std::move(conn)),
          done_(std::move(done)),
          strand_(boost::asio::make_strand(tasks.io())),
          timer_(strand_) {}

    void start() {
        auto self = shared_from_this();
        done_->onRaise([self] { boost::asio::post(self->strand_, [self] { self->timer_.cancel(); }); });
        arm();
    }

private:
    void arm() {
        auto self = shared_from_this();
        boost::asio::post(strand_, [self] {
            if (self->done_->raised()) return;
            self->timer_.expires_after(kKeepaliveInterval);
            self->timer_.async_wait([self](const boost::system::error_code& ec) {
                if (ec || self->done_->raised()) return;
                // No task for this ping: the next one is tried after the interval.
                if (!self->tasks_.start([self] { self->tick(); })) self->arm();
            });
        });
    }

    void tick() {
        if (link_.ping(conn_, *done_)) arm();  // a failed ping ends the pinging; the session reads on
    }

    SignalLink& link_;
    TaskRunner& tasks_;
    std::shared_ptr<WebSocketConnection> conn_;
    OneShotPtr done_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
};

}  // namespace

Session::Session(std::string wsURL, std::string baseURL, std::shared_ptr<WebSocketClient> ws, SignalLink& link,
                 UiHooks& ui, TaskRunner& tasks)
    : wsURL_(std::move(wsURL)), baseURL_(std::move(baseURL)), ws_(std::move(ws)), link_(link), ui_(ui), tasks_(tasks) {}

Result<std::shared_ptr<WebSocketConnection>> Session::dial() {
    if (!ws_) return Error("WebSocket-клиент недоступен");
    WsDialRequest req;
    req.url = wsURL_;
    req.headers = {{"Origin", baseURL_}, {"User-Agent", kMainUserAgent}};
    req.timeout = kDialTimeout;
    auto dialed = ws_->dial(req);
    if (dialed) return std::shared_ptr<WebSocketConnection>(std::move(dialed.value()));
    const Error& err = dialed.error();
    if (err.kind != ErrorKind::HttpStatus) return err;
    Error refused = Error::wrap("HTTP " + std::to_string(err.code) + ": ", err);
    refused.kind = err.kind;
    refused.code = err.code;
    return refused;
}

void Session::install(const std::shared_ptr<WebSocketConnection>& conn, const OneShotPtr& done) {
    link_.install(conn);
    if (steps_.connected) steps_.connected();
    ui_.status(kStatusOnline, true);
    ui_.event(everOnline_ ? "связь с сервером восстановлена" : "связь с сервером установлена");
    everOnline_ = true;
    toldOffline_ = false;
    std::make_shared<Keepalive>(link_, tasks_, conn, done)->start();
}

Error Session::readLoop(WebSocketConnection& conn) {
    for (;;) {
        auto msg = conn.read();
        if (!msg) return msg.error();
        auto decoded = decodeSignalMessage(msg->data);
        if (!decoded) return decoded.error();
        const SignalMessage& m = decoded.value();
        if (const auto* step = steps_.dispatch.find(m.Type)) (*step)(m);
    }
}

void Session::teardown(WebSocketConnection& conn, const OneShotPtr& done, const SessionCompanion& companion) {
    if (companion.close) companion.close();
    done->raise();
    conn.close();
    // A folder switch in progress is carried to its end before the next session starts; a
    // companion that does not end in time keeps what it uses alive on its own.
    if (companion.ended) (void)companion.ended->waitFor(kWatcherStopWait);
}

Error Session::run() {
    auto dialed = dial();
    if (!dialed) return dialed.error();
    const std::shared_ptr<WebSocketConnection> c = dialed.value();

    auto done = std::make_shared<OneShot>();
    install(c, done);

    Result<SessionCompanion> companion =
        steps_.startCompanion ? steps_.startCompanion(done) : Result<SessionCompanion>(SessionCompanion{});
    if (!companion) {
        done->raise();
        c->close();
        return companion.error();
    }

    Error reason = readLoop(*c);
    teardown(*c, done, companion.value());
    return reason;
}

void Session::runReconnectLoop() { runReconnectLoopUntil(nullptr); }

void Session::runReconnectLoopUntil(const OneShotPtr& stop) {
    for (;;) {
        const Error reason = run();
        ui_.status(kStatusOffline, false);
        // One line per loss, not per failed attempt while the server stays away.
        if (!toldOffline_) {
            ui_.event("нет связи с сервером (" + reason.text + "), переподключение каждые " +
                      std::to_string(kReconnectPause.count()) + " с");
            toldOffline_ = true;
        }
        if (stop) {
            if (stop->waitFor(kReconnectPause)) return;
        } else {
            std::this_thread::sleep_for(kReconnectPause);
        }
    }
}

}  // namespace oskelo
