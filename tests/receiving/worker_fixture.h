// A receiving Agent wired to the real WebSocket client and WebRTC stack, and a scripted
// signaling server that plays one share with a real sending peer inside it.
#pragma once


#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent.h"
#include "core/signal_message.h"
#include "platform/host_facilities.h"
#include "platform/webrtc.h"
#include "receiving/download_job.h"
#include "support/loopback_peers.h"
#include "support/test_sender.h"
#include "support/test_support.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace oskelo::test {

// The signaling server of one share. By default it answers "join" with "joined" for the
// configured name and content, and then relays between the receiver and its own sender.
class ScriptedShare {
public:
    struct Options {
        std::string fileName = "file.bin";
        std::string content;
        std::string refuseWith;       // answer "join" with this "error" text
        bool answerJoin = true;       // false: read and keep silent after "join"
        bool dropAfterJoined = false; // close the connection right after "joined"
        std::string rawAfterJoin;     // a raw text frame sent in place of "joined"
        int joinedTimes = 1;
        bool senderComes = true;      // false: silent after "joined", as when the share's agent is gone
        TestSender::Options sender;   // content, slug and token filled in from above
    };

    explicit ScriptedShare(Options opts) : opts_(std::move(opts)) {
        thread_ = std::thread([this] {
            std::shared_ptr<WsTestPeer> peer;
            while (!peer && !stopping_) peer = server_.nextPeer(std::chrono::milliseconds(200));
            if (!peer) return;
            {
                std::lock_guard lk(m_);
                peer_ = peer;
            }
            serve(*peer);
            ended_ = true;
        });
    }
    ~ScriptedShare() {
        stopping_ = true;
        if (auto s = sender()) s->closePeer();
        thread_.join();
    }

    std::string url() const { return server_.url(); }
    std::string header(const std::string& name) const {
        std::lock_guard lk(m_);
        return peer_ ? peer_->header(name) : "";
    }
    std::vector<SignalMessage> received() const {
        std::lock_guard lk(m_);
        return received_;
    }
    bool got(const std::string& type) const {
        for (const auto& m : received())
            if (m.Type == type) return true;
        return false;
    }
    std::shared_ptr<TestSender> sender() const {
        std::lock_guard lk(m_);
        return sender_;
    }
    // The handler has finished: the receiver closed its connection (or the script dropped it).
    bool ended() const { return ended_; }

private:
    std::optional<SignalMessage> readOne(WsTestPeer& peer) {
        for (;;) {
            // Seen before the read, so that a message that came just before the close is still
            // taken: once the connection has ended, the read returns what is queued, then none.
            const bool ended = peer.closed() || stopping_;
            auto frame = peer.read(std::chrono::milliseconds(200));
            if (frame) {
                auto m = decodeSignalMessage(frame->data);
                SignalMessage msg = m ? *m : SignalMessage{};
                std::lock_guard lk(m_);
                received_.push_back(msg);
                return msg;
            }
            if (ended) return std::nullopt;
        }
    }

    void serve(WsTestPeer& peer) {
        auto send = [&peer](const SignalMessage& m) { return peer.send(encodeSignalMessage(m)); };
        auto drain = [&] {
            while (readOne(peer)) {
            }
        };
        auto join = readOne(peer);
        if (!join) return;
        if (!opts_.refuseWith.empty()) {
            SignalMessage e;
            e.Type = "error";
            e.Error = opts_.refuseWith;
            send(e);
            return drain();
        }
        if (!opts_.answerJoin) return drain();
        if (!opts_.rawAfterJoin.empty()) {
            peer.send(opts_.rawAfterJoin);
            return drain();
        }
        for (int i = 0; i < opts_.joinedTimes; ++i) {
            SignalMessage j;
            j.Type = "joined";
            j.FileName = opts_.fileName;
            j.FileSize = static_cast<std::int64_t>(opts_.content.size());
            send(j);
        }
        if (!opts_.senderComes) return drain();
        if (opts_.dropAfterJoined) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peer.drop();
            return;
        }

        TestSender::Options so = opts_.sender;
        so.content = opts_.content;
        so.slug = join->Slug;
        so.token = join->Token;
        auto sender = std::make_shared<TestSender>(makeLibWebRtc(), send, so);
        {
            std::lock_guard lk(m_);
            sender_ = sender;
        }
        (void)sender->start();  // fails only when the receiver has gone, which its test checks
        while (auto m = readOne(peer)) sender->handle(*m);
        sender->closePeer();  // no hook uses `peer` after this
    }

    Options opts_;
    WsTestServer server_;
    mutable std::mutex m_;
    std::shared_ptr<WsTestPeer> peer_;
    std::vector<SignalMessage> received_;
    std::shared_ptr<TestSender> sender_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A receiving Agent with real facilities and a download folder of its own.
class ReceiverAgent {
public:
    explicit ReceiverAgent(const std::string& wsURL, std::string downloadDir = "", DownloadWaits waits = {})
        : downloadDir_(downloadDir.empty() ? (tmp_.path() / "downloads").string() : downloadDir),
          agent_(settings(wsURL, downloadDir_, waits), platform()) {
        agent_.ui().install({.status = [this](const std::string& text, bool online) {
            std::lock_guard lk(m_);
            statuses_.push_back(text);
            EXPECT_TRUE(online);
        }});
    }
    ~ReceiverAgent() {
        // Workers use the Agent: end them all before it goes.
        for (auto& j : agent_.downloads().listDownloads()) {  // copies share the job's signals
            (void)agent_.downloads().cancelDownload(j.ID);
            if (j.cancelFunc) j.cancelFunc();  // also for a job a test has marked finished
            EXPECT_TRUE(j.workerDone->waitFor(std::chrono::seconds(20))) << "worker did not end";
        }
    }

    Agent& agent() { return agent_; }
    const std::string& downloadDir() const { return downloadDir_; }
    const std::filesystem::path& tmp() const { return tmp_.path(); }
    std::vector<std::string> statuses() const {
        std::lock_guard lk(m_);
        return statuses_;
    }

    std::shared_ptr<DownloadJob> start(const std::string& link = "http://127.0.0.1:9/slug1/?token=tok1") {
        auto job = agent_.downloads().startDownloadByToken(link);
        if (!job) {
            ADD_FAILURE() << job.error().text;
            return nullptr;
        }
        return *job;
    }
    DownloadJob snapshot(const std::shared_ptr<DownloadJob>& job) {
        return agent_.downloads().snapshot(*job);
    }
    // Waits until the worker has ended and returns the job as it was left.
    DownloadJob finish(const std::shared_ptr<DownloadJob>& job,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        EXPECT_TRUE(job->workerDone->waitFor(limit)) << "worker still runs";
        return snapshot(job);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(downloadDir_, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static constexpr const char* kBaseURL = "http://127.0.0.1:9";

private:
    static AgentSettings settings(const std::string& wsURL, const std::string& dir, DownloadWaits waits) {
        AgentSettings s;
        s.wsURL = wsURL;
        s.baseURL = kBaseURL;
        s.downloadDir = dir;
        s.downloadWaits = waits;
        return s;
    }
    static Platform platform() {
        Platform p;
        p.ws = makeBeastWebSocketClient();
        p.rtc = makeLibWebRtc();
        return p;
    }

    TempDir tmp_;
    std::string downloadDir_;
    Agent agent_;
    mutable std::mutex m_;
    std::vector<std::string> statuses_;
};

}  // namespace oskelo::test
