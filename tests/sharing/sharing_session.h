// A running agent session against a WebSocket server played by the test: the test sees every
// message the agent writes and answers "register" itself or automatically.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/agent.h"
#include "platform/clipboard.h"
#include "platform/host_facilities.h"
#include "sharing/shared_file.h"
#include "support/test_support.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace oskelo::test {

using namespace std::chrono_literals;

// Stands in for the desktop clipboard, which has no display here; keeps what was written.
class RecordingClipboard : public Clipboard {
public:
    Status init() override { return {}; }
    Status writeText(const std::string& text) override {
        std::lock_guard lk(m);
        texts.push_back(text);
        return {};
    }
    // Returns a copy made under the lock, so a test can walk it while the agent goes on writing.
    std::vector<std::string> all() {
        std::lock_guard lk(m);
        return texts;
    }

private:
    std::mutex m;
    std::vector<std::string> texts;
};

// One message as the agent wrote it. raw keeps the text unchanged; the other fields stay empty or
// 0 when the JSON lacks the key or holds another type under it.
struct WireMessage {
    std::string type;
    std::string fileName;
    std::int64_t fileSize = 0;
    std::string token;
    std::string raw;
};

// The server's side of one agent connection: a reader thread records what the agent writes and,
// when asked to, answers every "register" at once.
class ServerSide {
public:
    // The thread starts in the body, when all members exist, including those declared after auto_;
    // readLoop() uses them at once.
    ServerSide(std::shared_ptr<WsTestPeer> peer, bool autoAnswer) : peer_(std::move(peer)), auto_(autoAnswer) {
        reader_ = std::thread([this] { readLoop(); });
    }
    // The reader looks at stop_ between reads, so the join waits for the current read to finish.
    // It has to happen here, before the members the loop uses are destroyed.
    ~ServerSide() {
        stop_ = true;
        reader_.join();
    }

    // Applies to messages recorded from now on; a "register" already in got_ is not answered
    // afterwards, the test has to call answer() for it.
    void setAutoAnswer(bool on) {
        std::lock_guard lk(m_);
        auto_ = on;
    }
    void send(const std::string& text) { peer_->send(text); }
    void answer(const std::string& slug, const std::string& token) {
        boost::json::object o;
        o["type"] = "registered";
        // An empty slug leaves the key out altogether instead of sending an empty string.
        if (!slug.empty()) o["slug"] = slug;
        o["token"] = token;
        send(boost::json::serialize(o) + "\n");
    }
    // Ends the connection at once; the agent's session ends.
    void drop() { peer_->drop(); }

    std::vector<WireMessage> messages() {
        std::lock_guard lk(m_);
        return {got_.begin(), got_.end()};
    }
    std::vector<WireMessage> ofType(const std::string& type) {
        std::vector<WireMessage> out;
        for (auto& m : messages())
            if (m.type == type) out.push_back(m);
        return out;
    }
    // Adds each comparison as 0 or 1, so a file registered again, say after a changed name came
    // back, counts once per message.
    int registersFor(const std::string& name) {
        int n = 0;
        for (auto& m : ofType("register")) n += m.fileName == name;
        return n;
    }
    // m_ is not held here, so pred may call messages() or ofType(), which lock it themselves.
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        return waitUntil(pred, timeout);
    }
    // Asks for at least n, since several messages may arrive between two looks. The count covers
    // the whole connection: to wait for one more, pass the earlier count plus one.
    bool waitCount(const std::string& type, std::size_t n, std::chrono::milliseconds timeout = 10s) {
        return waitFor([&] { return ofType(type).size() >= n; }, timeout);
    }

private:
    void readLoop() {
        // Static, so all ServerSide objects in the process share it: after a reconnect the numbers
        // go on, and no automatic answer repeats a slug or token. The first one is s1 with t1.
        static std::atomic<int> tokens{0};
        while (!stop_) {
            auto msg = peer_->read(50ms);
            if (!msg) continue;
            WireMessage w;
            w.raw = msg->data;
            // With an error code the parser reports malformed text instead of throwing, and an
            // exception leaving this thread would end the process. Such a message is still
            // recorded, with only raw set.
            boost::system::error_code ec;
            auto v = boost::json::parse(msg->data, ec);
            if (!ec && v.is_object()) {
                auto& o = v.as_object();
                if (auto* t = o.if_contains("type"); t && t->is_string()) w.type = t->as_string().c_str();
                if (auto* t = o.if_contains("file_name"); t && t->is_string()) w.fileName = t->as_string().c_str();
                if (auto* t = o.if_contains("file_size"); t && t->is_int64()) w.fileSize = t->as_int64();
                if (auto* t = o.if_contains("token"); t && t->is_string()) w.token = t->as_string().c_str();
            }
            bool answerNow;
            {
                // auto_ is read in the same locked step that records the message, so
                // setAutoAnswer() takes effect wholly before or after it. The answer goes out once
                // the lock is released, so sending never holds up messages().
                std::lock_guard lk(m_);
                got_.push_back(w);
                answerNow = auto_ && w.type == "register";
            }
            if (answerNow) {
                const int n = ++tokens;
                answer("s" + std::to_string(n), "t" + std::to_string(n));
            }
        }
    }

    std::shared_ptr<WsTestPeer> peer_;
    std::mutex m_;
    std::deque<WireMessage> got_;
    bool auto_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// An agent with the real WebSocket client and folder watcher, its reconnect loop running.
class SharingSession : public ::testing::Test {
protected:
    void SetUp() override {
        watch = root.path() / "share";
        downloads = root.path() / "downloads";
        std::filesystem::create_directories(watch);
        std::filesystem::create_directories(downloads);
    }

    // The order matters: stop is raised before the connection drops, so the loop finds it set when
    // the session ends and the join can finish. The agent goes only after the thread that runs on
    // it. The checks allow for a test that never started a session.
    void TearDown() override {
        if (stop) stop->raise();
        if (server) server->drop();
        if (loop.joinable()) loop.join();
        server.reset();
        ws.reset();
        agent.reset();
    }

    // Builds the agent; the session starts with startSession().
    void makeAgent(const std::string& baseURL = "https://share.example", std::shared_ptr<rtc::WebRtc> webrtc = nullptr) {
        AgentSettings s;
        s.wsURL = ws->url();
        s.baseURL = baseURL;
        s.configPath = (root.path() / "config.json").string();
        s.watchDir = watch.string();
        s.downloadDir = downloads.string();
        Platform p;
        p.ws = makeBeastWebSocketClient();
        p.watchers = makeHostFolderWatchers();
        p.clipboard = clipboard;
        p.rtc = std::move(webrtc);
        agent = std::make_unique<Agent>(s, p);
        // The callback may come from an agent thread, hence cbMu. A null f is a count change
        // without a new file, so announced can be shorter than counts.
        agent->ui().install({.files = [this](int count, const std::shared_ptr<SharedFile>& f) {
            std::lock_guard lk(cbMu);
            counts.push_back(count);
            if (f) announced.push_back(f);
        }});
    }

    // Starts the reconnect loop and takes the first connection.
    void startSession(bool autoAnswer = true) {
        // A test that needs another base address or a WebRtc object calls makeAgent() first;
        // otherwise the defaults apply.
        if (!agent) makeAgent();
        stop = std::make_shared<OneShot>();
        loop = std::thread([this] { agent->session().runReconnectLoopUntil(stop); });
        acceptConnection(autoAnswer);
    }

    void acceptConnection(bool autoAnswer = true, std::chrono::milliseconds timeout = 15s) {
        // Dropping the old ServerSide joins its reader before the next connection is taken, unless
        // the test holds another pointer to it.
        server.reset();
        auto peer = ws->nextPeer(timeout);
        // A failed ASSERT returns from this function only; server is then null, and the calling
        // test runs on unless it checks for the failure.
        ASSERT_TRUE(peer) << "the agent did not connect";
        server = std::make_shared<ServerSide>(peer, autoAnswer);
    }

    std::shared_ptr<SharedFile> fileNamed(const std::string& name) {
        for (auto& f : agent->registry().listFiles())
            if (f->Name == name) return f;
        return nullptr;
    }
    // Needs an accepted connection, since it waits through server.
    bool waitShared(const std::string& name, std::chrono::milliseconds timeout = 10s) {
        return server->waitFor([&] { return fileNamed(name) != nullptr; }, timeout);
    }
    std::size_t sharedCount() { return agent->registry().listFiles().size(); }

    TempDir root;
    std::filesystem::path watch;
    std::filesystem::path downloads;
    std::unique_ptr<WsTestServer> ws = std::make_unique<WsTestServer>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::unique_ptr<Agent> agent;
    OneShotPtr stop;
    std::thread loop;
    std::shared_ptr<ServerSide> server;

    // Guards counts and announced; tests take it too when they read them during a session.
    std::mutex cbMu;
    std::vector<int> counts;
    std::vector<std::shared_ptr<SharedFile>> announced;
};

}  // namespace oskelo::test
