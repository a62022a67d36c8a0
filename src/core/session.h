// One session on the main signaling connection (dial, install, read loop, teardown) and the
// reconnect loop around it, with the keepalive pings of each session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/one_shot.h"
#include "base/result.h"
#include "core/signal_dispatch.h"

namespace oskelo {

class SignalLink;
class TaskRunner;
class UiHooks;
class WebSocketClient;
class WebSocketConnection;

// What runs beside one session's read loop (the watch-folder monitor): `close` asks it to end,
// `ended` is raised once it has.
struct SessionCompanion {
    std::function<void()> close;
    OneShotPtr ended;
};

// What the assembly plugs into every session; set before the first run, then never changed.
struct SessionSteps {
    // Right after a new connection is installed, before the status goes online.
    std::function<void()> connected;
    // Started once the session is online; its error ends the session. `done` is raised at teardown.
    std::function<Result<SessionCompanion>(const OneShotPtr& done)> startCompanion;
    // The read loop's steps, one per message type; they run on the read loop's thread.
    SignalDispatch<> dispatch;
};

// One session runs at a time (run and the reconnect loops are not re-entrant); the session holds
// no lock of its own: it writes only through the link and reports only through the UI hooks.
class Session {
public:
    Session(std::string wsURL, std::string baseURL, std::shared_ptr<WebSocketClient> ws, SignalLink& link,
            UiHooks& ui, TaskRunner& tasks);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionSteps& steps() { return steps_; }

    Error run();              // one session; returns its reason for ending
    void runReconnectLoop();  // never returns
    // The same loop, ending after the session during which `stop` was raised (or during the pause).
    void runReconnectLoopUntil(const OneShotPtr& stop);

private:
    Result<std::shared_ptr<WebSocketConnection>> dial();
    void install(const std::shared_ptr<WebSocketConnection>& conn, const OneShotPtr& done);
    Error readLoop(WebSocketConnection& conn);
    void teardown(WebSocketConnection& conn, const OneShotPtr& done, const SessionCompanion& companion);

    const std::string wsURL_;
    const std::string baseURL_;
    const std::shared_ptr<WebSocketClient> ws_;
    SignalLink& link_;
    UiHooks& ui_;
    // What the event lines last said of the connection; the reconnect loop's own.
    bool everOnline_ = false;
    bool toldOffline_ = false;  // since the last session that got online
    TaskRunner& tasks_;
    SessionSteps steps_;
};

}  // namespace oskelo
