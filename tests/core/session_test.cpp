// The main signaling session against a real WebSocket server run inside the test.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/agent.h"
#include "core/session_constants.h"
#include "fakes/capturing_connection.h"
#include "platform/folder_watcher.h"
#include "platform/host_facilities.h"
#include "sharing/shared_file.h"
#include "support/raw_ws_server.h"
#include "support/test_support.h"
#include "support/ws_test_server.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

// Collects status reports from the thread running the session so that the test thread can wait for
// them. Both vectors grow together under m, so times[i] is the moment entries[i] arrived.
struct StatusLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> entries;
    std::vector<std::chrono::steady_clock::time_point> times;

    void add(const std::string& text, bool online) {
        {
            // The inner block releases the lock before the notify, so a woken waiter does not
            // block on it at once.
            std::lock_guard lk(m);
            entries.emplace_back(text, online);
            times.push_back(std::chrono::steady_clock::now());
        }
        cv.notify_all();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(m);
        // The predicate is checked before waiting, so reports that came earlier count too. The
        // result is false if fewer than n have arrived when the time runs out.
        return cv.wait_for(lk, timeout, [&] { return entries.size() >= n; });
    }
    std::vector<std::pair<std::string, bool>> snapshot() {
        std::lock_guard lk(m);
        return entries;
    }
};

// Runs an agent against a WebSocket server in the same process. Members are destroyed in reverse
// order, so the agent goes first, while the server, the temp folder and the log still exist.
class Session : public ::testing::Test {
protected:
    test::WsTestServer server;
    test::TempDir dir;
    std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
    std::unique_ptr<Agent> agent;

    // SetUp calls this with the defaults. A test may call it again with other watchers, which
    // replaces the agent, so that must happen before a session is started on the old one.
    void makeAgent(std::shared_ptr<FolderWatcherFactory> watchers = makeHostFolderWatchers(),
                   std::string baseURL = "http://127.0.0.1:9/") {
        Platform p;
        p.ws = makeBeastWebSocketClient();
        p.watchers = std::move(watchers);
        std::filesystem::create_directory(dir.path() / "share");
        agent = std::make_unique<Agent>(AgentSettings{server.url(), baseURL, (dir.path() / "config.json").string(),
                                                      (dir.path() / "share").string(),
                                                      (dir.path() / "down").string()},
                                        std::move(p));
        // The callback holds its own shared pointer to the log, so it stays valid even if the
        // fixture's member is later pointed at a new log.
        agent->ui().install({.status = [log = log](const std::string& text, bool online) { log->add(text, online); }});
    }
    void SetUp() override { makeAgent(); }

    std::future<Error> runSession() {
        // The session runs on its own thread with a raw pointer to the agent. The future from
        // std::async waits in its destructor, so a test has to bring the session to an end,
        // usually by dropping the peer, or it hangs on leaving.
        return std::async(std::launch::async, [a = agent.get()] { return a->session().run(); });
    }
};

const std::pair<std::string, bool> kOnline{kStatusOnline, true};
const std::pair<std::string, bool> kOffline{kStatusOffline, false};

TEST_F(Session, HandshakeHeadersFreshStateAndRegisterBytes) {
    auto before = agent->link().sendSignal({.Type = "register", .FileName = "a", .FileSize = 1});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text, "нет соединения");

    agent->link().install(std::make_shared<test::CapturingConnection>([](SignalMessage) {}));  // an earlier session's
    const std::string leftOver = encodeSignalMessage({.Type = "register", .FileName = "over", .FileSize = 1});
    // Leaves a queued request and a shared file behind, as an earlier session would. Both must be
    // gone once the new session is online.
    ASSERT_EQ(agent->link().queueRegister("/left/over", leftOver, [] {}), SignalLink::Queued::Sent);
    auto old = std::make_shared<SharedFile>();
    old->Path = "/old";
    old->Token = "tok";
    agent->registry().adopt(old);

    auto session = runSession();
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/ws");
    EXPECT_EQ(peer->header("Origin"), "http://127.0.0.1:9/") << "Origin keeps the base address as configured";
    EXPECT_EQ(peer->header("User-Agent"), "Mozilla/5.0 Oskelo-Agent/1.0");
    EXPECT_EQ(peer->header("Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(peer->header("Sec-WebSocket-Extensions"), "");
    EXPECT_EQ(peer->header("Cookie"), "");

    ASSERT_TRUE(log->waitCount(1, 5s));
    EXPECT_EQ(log->snapshot()[0], kOnline);
    EXPECT_EQ(agent->link().queuedCount(), 0u) << "a new connection starts with no queued requests";
    EXPECT_TRUE(agent->registry().listFiles().empty());
    EXPECT_EQ(agent->registry().registrationState("/old"), RegistrationState::None);

    ASSERT_TRUE(agent->link().sendSignal({.Type = "register", .FileName = "отчёт.pdf", .FileSize = 1024}));
    auto msg = peer->read(5s);
    ASSERT_TRUE(msg);
    EXPECT_FALSE(msg->binary);
    // The exact bytes matter: Cyrillic is sent as raw UTF-8, the unset token is left out, and a
    // newline ends the message.
    EXPECT_EQ(msg->data, "{\"type\":\"register\",\"file_name\":\"отчёт.pdf\",\"file_size\":1024}\n");

    peer->drop();
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(session.get().text.empty());
    // The closed connection stays installed: a send now fails with the client's error.
    auto after = agent->link().sendSignal({.Type = "unregister", .Token = "t"});
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().text, "нет соединения");
}

TEST_F(Session, ReconnectLoopReportsOnlineOfflineOnlineWithFiveSecondPause) {
    auto stop = std::make_shared<OneShot>();
    std::thread loop([a = agent.get(), stop] { a->session().runReconnectLoopUntil(stop); });

    auto first = server.nextPeer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(log->waitCount(1, 5s));
    first->drop();
    // The wait has to cover the reconnect pause as well as the new handshake, hence the longer
    // limit.
    auto second = server.nextPeer(20s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(log->waitCount(3, 5s));
    EXPECT_EQ(log->snapshot(), (std::vector<std::pair<std::string, bool>>{kOnline, kOffline, kOnline}));
    {
        std::lock_guard lk(log->m);
        // Entry 1 is the offline report and entry 2 the second online one, so their distance
        // includes the whole pause. The 100 ms allow for timing jitter between the reports.
        EXPECT_GE(log->times[2] - log->times[1], kReconnectPause - 100ms) << "no reconnect before the pause";
    }

    // Raised before the drop, so the loop finds it set when the session ends. In the other order
    // the loop could already be on its way to another dial.
    stop->raise();
    second->drop();
    loop.join();
    EXPECT_EQ(log->snapshot().back(), kOffline);
}

TEST_F(Session, ServerThatClosesButKeepsTheConnectionIsLeftAndDialledAgain) {
    struct Case {
        const char* name;
        int opcode;
        std::string payload;
    } cases[] = {
        {"close 4001", 0x8, std::string("\x0F\xA1", 2)},
        {"text with invalid UTF-8", 0x1, "{\"type\":\"\xFF\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawWsServer raw;
        // Each case needs an empty log, since the counts awaited below start from zero.
        log = std::make_shared<StatusLog>();
        Platform p;
        p.ws = makeBeastWebSocketClient();
        p.watchers = makeHostFolderWatchers();
        // This agent dials the raw server; the fixture's own agent stays idle in this test.
        Agent a(AgentSettings{raw.url(), "http://127.0.0.1:9/", (dir.path() / "config.json").string(),
                              (dir.path() / "share").string(), (dir.path() / "down").string()},
                std::move(p));
        a.ui().install({.status = [log = log](const std::string& text, bool online) { log->add(text, online); }});
        auto stop = std::make_shared<OneShot>();
        std::thread loop([&a, stop] { a.session().runReconnectLoopUntil(stop); });

        auto first = raw.accept();
        ASSERT_TRUE(first);
        ASSERT_TRUE(log->waitCount(1, 5s));
        ASSERT_TRUE(first->sendFrame(c.opcode, c.payload));
        // The raw server keeps its end open after the frame, so the client has to close on its
        // own. If it waited for the server to do so, the loop would never dial again.
        EXPECT_TRUE(first->waitClientClosed(5s)) << "the client never closed the connection";
        EXPECT_TRUE(log->waitCount(2, 5s));
        auto second = raw.accept(15s);
        EXPECT_TRUE(second) << "no new connection";
        EXPECT_TRUE(log->waitCount(3, 5s));
        EXPECT_EQ(log->snapshot(), (std::vector<std::pair<std::string, bool>>{kOnline, kOffline, kOnline}));
        {
            std::lock_guard lk(log->m);
            // The waits above are not fatal when they fail, so the size is checked before
            // indexing.
            if (log->times.size() >= 3) {
                EXPECT_GE(log->times[2] - log->times[1], kReconnectPause - 100ms);
            }
        }
        stop->raise();
        // The peers are released before the join, since the loop may still be inside the session
        // on the second connection.
        second.reset();
        first.reset();
        loop.join();
    }
}

TEST_F(Session, RefusedUpgradeReportsHttpStatus) {
    server.refuseUpgrades(403);
    Error e = agent->session().run();
    EXPECT_EQ(e.code, 403);
    EXPECT_EQ(e.text.rfind("HTTP 403: ", 0), 0u) << e.text;
    ASSERT_TRUE(e.cause);
    // The error wraps the client's own: the HTTP status goes into both the code and a text prefix,
    // and the original stays reachable as the cause.
    EXPECT_EQ(e.text, "HTTP 403: " + e.cause->text);
    // A single handshake shows that run makes one attempt and leaves retrying to the reconnect
    // loop.
    EXPECT_EQ(server.handshakes(), 1);
    EXPECT_TRUE(log->snapshot().empty()) << "a failed dial changes nothing";
    auto s = agent->link().sendSignal({.Type = "register", .FileName = "a", .FileSize = 1});
    EXPECT_EQ(s.error().text, "нет соединения");
}

TEST_F(Session, UnreachableServerEndsTheSessionWithTheClientsError) {
    server.refuseUpgrades(0);
    Platform p;
    p.ws = makeBeastWebSocketClient();
    Agent a(AgentSettings{"ws://127.0.0.1:1/ws", "http://x", "", dir.str(), dir.str()}, std::move(p));
    Error e = a.session().run();
    EXPECT_FALSE(e.text.empty());
    // No HTTP answer was received, so there is no status to report, unlike the 403 in the test
    // above.
    EXPECT_EQ(e.code, 0);
}

TEST_F(Session, IgnoresUnknownMessagesAndEndsOnUndecodableOnes) {
    // The three texts fail in different ways: not JSON at all, a known field of the wrong type,
    // and valid JSON that is not an object. Every round starts a new session on the same agent.
    for (const std::string bad : {"not json", "{\"type\":\"registered\",\"file_size\":\"12\"}", "[1,2]"}) {
        auto session = runSession();
        auto peer = server.nextPeer();
        ASSERT_TRUE(peer) << bad;
        peer->send("{\"type\":\"error\",\"error\":\"x\"}\n");
        peer->send("{\"token\":\"no type\"}");
        peer->send("{\"type\":\"surprise\"}", true);
        peer->send("{\"type\":\"registered\",\"token\":\"t\"}");  // nothing queued: ignored
        // Still reading: a message sent now arrives.
        std::this_thread::sleep_for(200ms);
        // A timeout with a zero wait means that run has not returned, so none of the four messages
        // ended the session.
        ASSERT_EQ(session.wait_for(0ms), std::future_status::timeout) << bad;
        ASSERT_TRUE(agent->link().sendSignal({.Type = "unregister", .Token = "t"}));
        auto echo = peer->read(5s);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->data, "{\"type\":\"unregister\",\"token\":\"t\"}\n");

        peer->send(bad);
        ASSERT_EQ(session.wait_for(5s), std::future_status::ready) << bad;
        EXPECT_FALSE(session.get().text.empty());
        EXPECT_TRUE(peer->waitClosed(5s)) << "the session closes its connection";
    }
}

// Stands in for a host that has no watchers left to give. Its text is expected to come out of run
// unchanged.
class FailingWatchers : public FolderWatcherFactory {
public:
    Result<std::unique_ptr<FolderWatcher>> create() override { return Error("inotify: too many instances"); }
};

TEST_F(Session, WatcherFailureEndsTheSessionAfterGoingOnline) {
    makeAgent(std::make_shared<FailingWatchers>());
    auto session = runSession();
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(session.get().text, "inotify: too many instances");
    // There is no offline entry because this test calls run directly; the reconnect test above
    // gets its offline report by going through the loop.
    EXPECT_EQ(log->snapshot(), (std::vector<std::pair<std::string, bool>>{kOnline}));
    EXPECT_TRUE(peer->waitClosed(5s));
}

// The one slow test: the keepalive pings within its 25-second period.
TEST_F(Session, KeepalivePingsEveryTwentyFiveSeconds) {
    auto session = runSession();
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    // Two seconds of silence rule out a ping sent as soon as the connection opens.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(peer->pingsReceived(), 0) << "no ping before the period";
    // The wait ends at most 2 + 25 + 3 = 30 seconds after the start. A second ping is not due
    // until about 50, so the count checked next must be exactly one.
    EXPECT_TRUE(peer->waitPings(1, kKeepaliveInterval + 3s));
    EXPECT_EQ(peer->pingsReceived(), 1);
    peer->drop();
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace oskelo
