#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/agent.h"
#include "core/session_constants.h"
#include "platform/folder_watcher.h"
#include "platform/websocket_client.h"

namespace oskelo {

namespace {

// Pings one session's connection every kKeepaliveInterval until the session's done signal.
// The timer lives on the agent's pool; the ping itself, which may wait for the link's write lock and then up to
// the write deadline, runs on a thread of its own so the pool never blocks.
class Keepalive : public std::enable_shared_from_this<Keepalive> {
public:
    Keepalive(Agent& agent, std::shared_ptr<WebSocketConnection> conn, OneShotPtr done)
        : agent_(agent),
          conn_(std::move(conn)),
          done_(std::move(done)),
          strand_(boost::asio::make_strand(agent.tasks.io())),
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
                TaskRunner::spawn([self] { self->tick(); });
            });
        });
    }

    void tick() {
        if (agent_.link().ping(conn_, *done_)) arm();  // a failed ping ends the pinging; the session reads on
    }

    Agent& agent_;
    std::shared_ptr<WebSocketConnection> conn_;
    OneShotPtr done_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
};

}  // namespace

Error Agent::run() {
    if (!platform.ws) return Error("WebSocket-клиент недоступен");
    WsDialRequest req;
    req.url = wsURL;
    req.headers = {{"Origin", baseURL}, {"User-Agent", kMainUserAgent}};
    req.timeout = kDialTimeout;
    auto dialed = platform.ws->dial(req);
    if (!dialed) {
        const Error& err = dialed.error();
        if (err.kind != ErrorKind::HttpStatus) return err;
        Error refused = Error::wrap("HTTP " + std::to_string(err.code) + ": ", err);
        refused.kind = err.kind;
        refused.code = err.code;
        return refused;
    }
    std::shared_ptr<WebSocketConnection> c = std::move(dialed.value());

    link_.install(c);

    registry_.resetForSession();
    ui_.status(kStatusOnline, true);

    auto done = std::make_shared<OneShot>();
    std::make_shared<Keepalive>(*this, c, done)->start();

    Result<std::unique_ptr<FolderWatcher>> created =
        platform.watchers ? platform.watchers->create()
                          : Result<std::unique_ptr<FolderWatcher>>(Error("наблюдатель папок недоступен"));
    if (!created) {
        done->raise();
        c->close();
        return created.error();
    }
    // Shared with the watcher task: it lives until the task has returned.
    std::shared_ptr<FolderWatcher> watcher(std::move(created.value()));

    const std::string dir = folders_.getDirs().watchDir;
    (void)watcher->add(dir);
    monitor_.scanDir(dir);
    auto watcherEnded = std::make_shared<OneShot>();
    TaskRunner::spawn([this, watcher, dir, done, watcherEnded] {
        monitor_.watcherTask(*watcher, dir, done);
        watcherEnded->raise();
    });

    Error reason;
    for (;;) {
        auto msg = c->read();
        if (!msg) {
            reason = msg.error();
            break;
        }
        auto decoded = decodeSignalMessage(msg->data);
        if (!decoded) {
            reason = decoded.error();
            break;
        }
        const SignalMessage& m = decoded.value();
        if (m.Type == "answer") {
            transfers_.handleAnswer(m);
        } else if (m.Type == "candidate") {
            transfers_.handleRemoteCandidate(m);
        } else if (m.Type == "registered") {
            registry_.handleRegistered(m);
        } else if (m.Type == "peer_joined") {
            TaskRunner::spawn([this, token = m.Token] { transfers_.handlePeerJoined(token); });
        }
    }

    watcher->close();
    done->raise();
    c->close();
    // A folder switch in progress is carried to its end before the next session starts; a task
    // that does not end in time keeps the watcher alive on its own.
    (void)watcherEnded->waitFor(kWatcherStopWait);
    return reason;
}

void Agent::runReconnectLoop() { runReconnectLoopUntil(nullptr); }

void Agent::runReconnectLoopUntil(const OneShotPtr& stop) {
    for (;;) {
        (void)run();
        ui_.status(kStatusOffline, false);
        if (stop) {
            if (stop->waitFor(kReconnectPause)) return;
        } else {
            std::this_thread::sleep_for(kReconnectPause);
        }
    }
}

}  // namespace oskelo
