// A sharing side on the real signaling server: one main connection that registers files and
// answers every "peer_joined" with a test sender of its own (real WebRTC).
#pragma once

#include <map>

#include "platform/websocket_client.h"
#include "worker_fixture.h"

namespace oskelo::test {

// Use it in this order: construct, check connected(), add() the files, then start(). Until start()
// the caller's thread reads the connection inside add(); afterwards the reader thread does, so the
// two must not overlap.
class SignalSender {
public:
    struct Share {
        std::string slug, token, link;
    };

    SignalSender(const std::string& wsURL, const std::string& baseURL,
                 TestSender::Options streamOpts = {})
        : baseURL_(baseURL), streamOpts_(std::move(streamOpts)) {
        WsDialRequest req;
        req.url = wsURL;
        req.headers = {{"Origin", baseURL}, {"User-Agent", "Mozilla/5.0 Oskelo-Agent/1.0"}};
        // A failed dial is not reported here; conn_ stays null and connected() returns false.
        // start() reads conn_ without a check, so ask first.
        auto c = makeBeastWebSocketClient()->dial(req);
        if (c) conn_ = *c;
    }
    ~SignalSender() {
        // Closing ends the reader's blocking read, which lets join() return. The senders are
        // closed last, when the reader can add no more of them.
        if (conn_) conn_->close();
        if (reader_.joinable()) reader_.join();
        std::lock_guard lk(m_);
        for (auto& s : senders_) s->closePeer();
    }
    bool connected() const { return conn_ != nullptr; }

    // Registers a file and waits for its link. Call before start().
    std::optional<Share> add(const std::string& name, std::string content) {
        SignalMessage reg;
        reg.Type = "register";
        reg.FileName = name;
        reg.FileSize = static_cast<std::int64_t>(content.size());
        if (!send(reg)) return std::nullopt;
        // Other messages that arrive before the answer are dropped. The loop ends with
        // "registered" or with a failed read.
        for (;;) {
            auto frame = conn_->read();
            if (!frame) return std::nullopt;
            auto m = decodeSignalMessage(frame->data);
            if (!m || m->Type != "registered") continue;
            Share s{m->Slug, m->Token, baseURL_ + "/" + m->Slug + "/?token=" + m->Token};
            // Stored under the token, because "peer_joined" is looked up by it.
            contents_[m->Token] = {m->Slug, std::move(content)};
            return s;
        }
    }

    // Serves the registered files from now on, on a reader thread.
    void start() {
        reader_ = std::thread([this] {
            std::shared_ptr<TestSender> current;
            std::string currentToken;
            while (auto frame = conn_->read()) {
                auto m = decodeSignalMessage(frame->data);
                if (!m) break;
                if (m->Type == "peer_joined") {
                    auto it = contents_.find(m->Token);
                    if (it == contents_.end()) continue;
                    TestSender::Options o = streamOpts_;
                    o.slug = it->second.first;
                    o.token = m->Token;
                    // Not moved out of the map, as the same share may be downloaded again.
                    o.content = it->second.second;
                    // One receiver is served at a time. Answers and candidates below go to the
                    // current sender without a look at their token, so the earlier peer is closed
                    // first.
                    if (current) current->closePeer();
                    // The callback holds this, so a sender obtained from senders() must not send
                    // once the SignalSender is gone.
                    current = std::make_shared<TestSender>(
                        makeLibWebRtc(), [this](const SignalMessage& x) { return send(x); }, o);
                    {
                        std::lock_guard lk(m_);
                        // Replaced senders are kept too, so the destructor can close them and
                        // tests can inspect them.
                        senders_.push_back(current);
                    }
                    (void)current->start();
                } else if (current && (m->Type == "answer" || m->Type == "candidate")) {
                    current->handle(*m);
                }
            }
        });
    }

    // Returns a copy made under the lock, so the caller can walk it while the reader thread adds
    // senders.
    std::vector<std::shared_ptr<TestSender>> senders() const {
        std::lock_guard lk(m_);
        return senders_;
    }

private:
    // Called by add() and by the senders' callback, which may run on another thread; the lock
    // keeps writes one at a time.
    bool send(const SignalMessage& m) {
        std::lock_guard lk(writeMu_);
        return conn_ && conn_->writeText(encodeSignalMessage(m), std::chrono::seconds(5)).ok();
    }

    std::string baseURL_;
    TestSender::Options streamOpts_;
    std::shared_ptr<WebSocketConnection> conn_;
    std::mutex writeMu_;
    // Has no lock: add() fills it before start(), and afterwards the reader thread only looks
    // things up.
    std::map<std::string, std::pair<std::string, std::string>> contents_;  // token -> slug, bytes
    std::thread reader_;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<TestSender>> senders_;
};

}  // namespace oskelo::test
