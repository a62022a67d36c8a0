#include "sharing/outgoing_transfers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/session_constants.h"
#include "base/serial_queue.h"
#include "core/signal_link.h"
#include "core/task_runner.h"
#include "core/ui_hooks.h"
#include "platform/file_ops.h"
#include "platform/webrtc.h"
#include "sharing/registry.h"
#include "sharing/shared_file.h"
#include "sharing/sharing_constants.h"
#include "sharing/transfer_log.h"

namespace oskelo {

namespace {

// The stream's wake-up: a queue of capacity 1 of empty tokens. offer() never waits.
class WakeSignal {
public:
    void offer() {
        {
            std::lock_guard lk(m_);
            token_ = true;
        }
        cv_.notify_one();
    }
    // Waits for a token or the limit, whichever comes first; takes the token if there is one.
    void waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, limit, [&] { return token_; });
        token_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool token_ = false;
};

// The local candidates of one set-up go out after its offer, in the order gathered, each
// written before the next; the jobs wait here until the offer is out.
class CandidateOut {
public:
    explicit CandidateOut(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
    void push(std::function<void()> job) {
        std::lock_guard lk(m_);
        if (!open_) {
            held_.push_back(std::move(job));
            return;
        }
        queue_->push(std::move(job));
    }
    // After the offer: what waited goes first, in order.
    void open() {
        std::lock_guard lk(m_);
        open_ = true;
        for (auto& job : held_) queue_->push(std::move(job));
        held_.clear();
    }

private:
    const std::shared_ptr<SerialQueue> queue_;
    std::mutex m_;
    bool open_ = false;
    std::vector<std::function<void()>> held_;  // as many as the stack gathers for one connection
};

}  // namespace

// One set-up's offer, from its writing to the end of its token's turn. Fields under setUpMu_.
struct OutgoingTransfers::AnswerWait {
    std::string token;
    std::weak_ptr<rtc::PeerConnection> pc;
    bool answerTaken = false;  // the answer step has taken this connection's answer
    bool answered = false;     // and has applied it (or seen the stack refuse it)
    bool written = false;      // gathering is complete and every candidate written
    bool over = false;         // the turn has passed on
};

OutgoingTransfers::OutgoingTransfers(Registry& registry, SignalLink& link, UiHooks& ui, TaskRunner& tasks,
                                     std::shared_ptr<rtc::WebRtc> rtc)
    : registry_(registry), link_(link), ui_(ui), tasks_(tasks), rtc_(std::move(rtc)) {}

void OutgoingTransfers::setAnswerWaitLimit(std::chrono::milliseconds limit) {
    std::lock_guard lk(setUpMu_);
    answerWaitLimit_ = limit;
}

void OutgoingTransfers::onPeerJoined(const std::string& token) {
    if (!registry_.findFileByToken(token)) return;
    bool log = false, start = false;
    {
        std::lock_guard lk(setUpMu_);
        Turn& t = turns_[token];
        if (t.waiting >= kMaxWaitingPeersPerFile) {
            log = !t.dropLogged;
            t.dropLogged = true;
        } else if (++t.waiting == 1 && !t.settingUp && !t.awaits) {
            ready_.push_back(token);
            if (setUpWorkers_ < kMaxSetUpWorkers) {
                ++setUpWorkers_;
                start = true;
            }
        }
    }
    if (log) writeLogLine("[" + token + "] " + kLogTooManyWaitingPeers);
    if (start) startSetUpTask();
}

void OutgoingTransfers::startSetUpTask() {
    auto started = tasks_.start([this] { runSetUps(); });
    if (started) return;
    // The waiting set-ups run on the next task that starts.
    {
        std::lock_guard lk(setUpMu_);
        --setUpWorkers_;
    }
    writeLogLine(started.error().text);
}

bool OutgoingTransfers::turnMayGoOnLocked(const std::string& token) {
    auto it = turns_.find(token);
    if (it == turns_.end()) return false;
    Turn& t = it->second;
    if (t.settingUp || t.awaits) return false;
    if (t.waiting == 0) {
        turns_.erase(it);
        return false;
    }
    ready_.push_back(token);
    if (setUpWorkers_ >= kMaxSetUpWorkers) return false;
    ++setUpWorkers_;
    return true;
}

// Takes the oldest token whose next set-up may start, until none is left.
void OutgoingTransfers::runSetUps() {
    for (;;) {
        std::string token;
        {
            std::lock_guard lk(setUpMu_);
            if (ready_.empty()) {
                --setUpWorkers_;
                return;
            }
            token = std::move(ready_.front());
            ready_.pop_front();
            Turn& t = turns_[token];
            t.settingUp = true;
            if (--t.waiting == 0) t.dropLogged = false;
        }
        (void)handlePeerJoined(token);
        setUpEnded(token);
    }
}

void OutgoingTransfers::setUpEnded(const std::string& token) {
    bool start = false;
    {
        std::lock_guard lk(setUpMu_);
        auto it = turns_.find(token);
        if (it == turns_.end()) return;
        it->second.settingUp = false;
        start = turnMayGoOnLocked(token);
    }
    if (start) startSetUpTask();
}

void OutgoingTransfers::answerWaitProgress(const std::shared_ptr<AnswerWait>& w) {
    bool start = false;
    {
        std::lock_guard lk(setUpMu_);
        if (w->over || !w->answered || !w->written) return;
        w->over = true;
        auto it = turns_.find(w->token);
        if (it == turns_.end() || it->second.awaits != w) return;
        it->second.awaits.reset();
        start = turnMayGoOnLocked(w->token);
    }
    if (start) startSetUpTask();
}

// On the pool. An offer still unanswered will not be: its connection goes (the answer step no
// longer applies a late answer to it). An answered one whose gathering is slow stays.
void OutgoingTransfers::answerWaitExpired(const std::shared_ptr<AnswerWait>& w) {
    bool start = false;
    std::shared_ptr<rtc::PeerConnection> unanswered;
    {
        std::lock_guard lk(setUpMu_);
        if (w->over) return;
        w->over = true;
        if (!w->answerTaken) unanswered = w->pc.lock();
        auto it = turns_.find(w->token);
        if (it != turns_.end() && it->second.awaits == w) {
            it->second.awaits.reset();
            start = turnMayGoOnLocked(w->token);
        }
    }
    // Closing waits for the connection's hooks: not on the pool.
    if (unanswered) (void)tasks_.start([unanswered] { unanswered->close(); });
    if (start) startSetUpTask();
}

bool OutgoingTransfers::handlePeerJoined(const std::string& token) {
    const std::shared_ptr<SharedFile> rec = registry_.findFileByToken(token);
    if (!rec) return false;

    // Held across the whole set-up, the offer's write included: a later set-up of the same file
    // waits here and then replaces this one.
    std::lock_guard lk(rec->mu);
    replaceCurrentPeer(*rec);

    auto made = rtc_ ? rtc_->createPeerConnection(rec->IceServers)
                             : Result<std::shared_ptr<rtc::PeerConnection>>(Error("WebRTC недоступен"));
    if (!made) {
        writeLogLine("[" + token + "] " + kLogPeerConnectionFailed + made.error().text);
        return false;
    }
    std::shared_ptr<rtc::PeerConnection> pc = made.value();
    auto progress = std::make_shared<PeerProgress>();
    rec->PC = pc;
    rec->PCProgress = progress;

    auto channel = pc->createDataChannel(kTransferChannelLabel);
    if (!channel) {
        writeLogLine("[" + token + "] " + kLogDataChannelFailed + channel.error().text);
        return false;
    }
    std::shared_ptr<rtc::DataChannel> dc = channel.value();
    rec->DC = dc;

    auto wait = std::make_shared<AnswerWait>();
    wait->token = token;
    wait->pc = pc;
    std::weak_ptr<AnswerWait> weakWait = wait;

    // Runs on the stack's thread: the writes, which may wait for the link's write lock and its
    // deadline, go through this connection's queue, in order and after the offer, so that the
    // stack never waits for the signaling connection. The end of gathering is noted once every
    // candidate before it has been written.
    auto candidates = std::make_shared<CandidateOut>(std::make_shared<SerialQueue>(
        [this](std::function<void()> job) { return tasks_.start(std::move(job)).ok(); }));
    pc->onLocalCandidate([this, candidates, weakWait, slug = rec->Slug, token](std::optional<rtc::IceCandidateInit> c) {
        if (!c) {
            candidates->push([this, weakWait] {
                auto w = weakWait.lock();
                if (!w) return;
                {
                    std::lock_guard lk(setUpMu_);
                    w->written = true;
                }
                answerWaitProgress(w);
            });
            return;
        }
        SignalMessage m;
        m.Type = "candidate";
        m.Slug = slug;
        m.Token = token;
        m.Payload = encodeIceCandidate(*c);
        candidates->push([this, m = std::move(m)] { (void)link_.sendSignal(m); });
    });

    // A kept connection goes once its recipient closes or it fails. The hooks never take the
    // record's lock: a set-up holds it while it closes a connection, which waits for that
    // connection's hooks.
    std::weak_ptr<SharedFile> weakRec = rec;
    std::weak_ptr<rtc::PeerConnection> weakPc = pc;
    pc->onIceStateChange([this, weakRec, weakPc, progress](rtc::IceState s) {
        if (s == rtc::IceState::Connected || s == rtc::IceState::Completed) {
            progress->connected.store(true);
            return;
        }
        if (s != rtc::IceState::Disconnected && s != rtc::IceState::Failed && s != rtc::IceState::Closed) return;
        progress->gone.store(true);  // before the look below, which a later set-up may have made necessary
        // Not kept (the usual case): nothing to do. The look runs on a task of its own.
        (void)tasks_.start([this, weakRec, weakPc] {
            auto r = weakRec.lock();
            auto p = weakPc.lock();
            if (r && p) dropKeptPeer(*r, p.get());
        });
    });

    // One stream at a time per channel: a repeated request while one runs is ignored. The
    // channel holds this hook, so the hook holds the record, the connection and the channel
    // weakly: the record (or its list of kept connections) owns them, and a stream holds them
    // until it ends.
    std::weak_ptr<rtc::DataChannel> weakDc = dc;
    dc->onMessage([this, weakRec, weakPc, weakDc, progress](bool binary, std::string_view data) {
        if (binary || data != kStartTransferRequest) return;
        auto rec = weakRec.lock();
        auto pc = weakPc.lock();
        auto dc = weakDc.lock();
        if (!rec || !pc || !dc) return;
        if (progress->streaming.exchange(true)) return;
        auto started = tasks_.start([this, rec, pc, dc, progress] {
            streamFile(rec, pc, dc);
            progress->streamed.store(true);  // before the end shows, so that one of them is seen
            progress->streaming.store(false);
        });
        if (!started) {
            progress->streaming.store(false);
            writeLogLine("[" + rec->Token + "] " + started.error().text);
        }
    });

    auto offer = pc->createOffer();
    if (!offer) return false;
    if (!pc->setLocalDescription(offer.value())) return false;

    // This connection awaits the answer from the moment its offer can be read.
    std::chrono::milliseconds limit;
    {
        std::lock_guard wl(setUpMu_);
        Turn& t = turns_[token];
        if (t.awaits) t.awaits->over = true;  // only when set-ups are called directly
        t.awaits = wait;
        limit = answerWaitLimit_;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(tasks_.io(), limit);
    timer->async_wait([this, weakWait, timer](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto w = weakWait.lock()) answerWaitExpired(w);
    });

    SignalMessage m;
    m.Type = "offer";
    m.Slug = rec->Slug;
    m.Token = token;
    m.Payload = encodeSessionDescription(offer.value());
    if (!link_.sendSignal(m)) {
        // No answer will come: the turn passes on now.
        answerWaitExpired(wait);
        return false;
    }
    candidates->open();
    return true;
}

// Under the record's lock. The connection of a running stream, or an answered one that has not
// yet had its stream, is kept beside the new one, so that its recipient gets the file on it; any
// other is closed at once.
void OutgoingTransfers::replaceCurrentPeer(SharedFile& rec) {
    if (!rec.PC) return;
    const std::shared_ptr<PeerProgress> p = std::move(rec.PCProgress);
    // "streamed" is set before "streaming" is cleared: read in this order, an ending stream is
    // seen as one or the other.
    const bool keep = p && !p->gone.load() &&
                      (p->streaming.load() || (!p->streamed.load() && rec.PC->hasRemoteDescription()));
    if (keep && rec.Kept.size() < kMaxKeptPeersPerFile) {
        rec.Kept.push_back({std::move(rec.PC), std::move(rec.DC), p});
    } else {
        rec.PC->close();
    }
    rec.PC.reset();
    rec.DC.reset();
}

void OutgoingTransfers::dropKeptPeer(SharedFile& rec, const rtc::PeerConnection* pc) {
    KeptPeer gone;
    {
        std::lock_guard lk(rec.mu);
        auto it = std::find_if(rec.Kept.begin(), rec.Kept.end(), [&](const KeptPeer& k) { return k.pc.get() == pc; });
        if (it == rec.Kept.end()) return;
        gone = std::move(*it);
        rec.Kept.erase(it);
    }
    gone.pc->close();
}

// The answer goes to the connection whose offer awaits it: the server hands a file's offers to
// its recipients in order, and a token's next offer goes out only once this one is answered, so
// the answer that comes is this connection's. One that comes after the turn has passed on
// (limit reached) belongs to no connection and is ignored.
void OutgoingTransfers::handleAnswer(const SignalMessage& m) {
    if (!registry_.findFileByToken(m.Token)) return;
    auto desc = decodeSessionDescription(m.Payload);
    if (!desc) return;
    std::shared_ptr<AnswerWait> w;
    {
        std::lock_guard lk(setUpMu_);
        auto it = turns_.find(m.Token);
        if (it == turns_.end() || !it->second.awaits || it->second.awaits->answerTaken) return;
        w = it->second.awaits;
        w->answerTaken = true;
    }
    if (auto pc = w->pc.lock()) (void)pc->setRemoteDescription(desc.value());
    bool gathering = false;
    {
        std::lock_guard lk(setUpMu_);
        w->answered = true;
        gathering = !w->written;
    }
    answerWaitProgress(w);
    // A server that never answers (a dead STUN server) holds gathering open for many seconds:
    // once answered, the turn waits for the rest of the candidates only a little longer.
    if (gathering) {
        auto timer = std::make_shared<boost::asio::steady_timer>(tasks_.io(), kGatheringGraceAfterAnswer);
        std::weak_ptr<AnswerWait> weakWait = w;
        timer->async_wait([this, weakWait, timer](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto wait = weakWait.lock()) answerWaitExpired(wait);
        });
    }
}

// A candidate names only the file: it goes to every connection of the record that has its
// answer and has not yet connected. On one it is not meant for, its checks fail for want of
// the right credentials, which harms nothing. Before the answer the connection has no use for it.
void OutgoingTransfers::handleRemoteCandidate(const SignalMessage& m) {
    const std::shared_ptr<SharedFile> rec = registry_.findFileByToken(m.Token);
    if (!rec) return;
    auto cand = decodeIceCandidate(m.Payload);
    if (!cand) return;
    std::vector<std::shared_ptr<rtc::PeerConnection>> connecting;
    {
        std::lock_guard lk(rec->mu);
        auto consider = [&](const std::shared_ptr<rtc::PeerConnection>& pc, const std::shared_ptr<PeerProgress>& p) {
            if (pc && p && !p->connected.load() && !p->gone.load()) connecting.push_back(pc);
        };
        consider(rec->PC, rec->PCProgress);
        for (auto& k : rec->Kept) consider(k.pc, k.progress);
    }
    for (auto& pc : connecting)
        if (pc->hasRemoteDescription()) (void)pc->addIceCandidate(cand.value());
}

void OutgoingTransfers::streamFile(std::shared_ptr<SharedFile> file, std::shared_ptr<rtc::PeerConnection> pc,
                       std::shared_ptr<rtc::DataChannel> dc) {
    (void)pc;  // held so that the connection outlives the stream
    auto opened = openFileForReading(file->Path);
    if (!opened) return;
    const std::unique_ptr<ReadableFile> in = std::move(*opened);
    // The file as the stream found it. It must end the same, or the recipient would keep a cut
    // or mixed file as complete: the end mark is only sent for a file that did not change.
    const auto began = in->stamp();
    if (!began) return;

    auto wake = std::make_shared<WakeSignal>();
    // Declared after the file: on every way out the status comes first, then the file closes.
    struct Finish {
        UiHooks& ui;
        rtc::DataChannel& dc;
        const SharedFile& file;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::int64_t sent = 0;
        bool whole = false;
        std::string reason = kStreamChannelGone;
        ~Finish() {
            dc.onBufferedAmountLow(nullptr);
            ui.status(kStatusOnline, true);
            if (whole)
                ui.event("отдача завершена: " + file.Name + ", " + std::to_string(sent) + " байт, " +
                         rateSince(sent, started));
            else
                ui.event("отдача прервана: " + file.Name + ", отправлено " + std::to_string(sent) + " байт: " +
                         reason);
        }
    } finish{ui_, *dc, *file};
    // Without the end mark the recipient would wait on: closing the channel tells it the file
    // will not be complete, after the bytes already queued.
    auto abandon = [&](std::string reason) {
        finish.reason = std::move(reason);
        dc->close();
    };

    dc->setBufferedAmountLowThreshold(kBufferLowThreshold);
    dc->onBufferedAmountLow([wake] { wake->offer(); });
    ui_.status(kStatusSendingPrefix + file->Name, true);
    ui_.event("отдача началась: " + file->Name + ", " + std::to_string(file->Size) + " байт");

    std::vector<char> buffer(kChunkSize);
    for (;;) {
        if (dc->bufferedAmount() > kSendWhileBufferedAtMost) {
            wake->waitFor(kBufferWaitLimit);
            if (dc->state() != rtc::ChannelState::Open) return;
            continue;
        }
        auto n = in->read(buffer.data(), buffer.size());
        if (!n) {
            abandon(kStreamReadFailed + n.error().text);
            return;
        }
        if (*n > 0) {
            if (!dc->sendBinary(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n)) return;
            finish.sent += static_cast<std::int64_t>(*n);
            continue;
        }
        // The end of the file: whole only if it is still what the stream began with.
        if (finish.sent < began->size) {
            abandon(kStreamFileShrank);
            return;
        }
        const auto ended = in->stamp();
        if (!ended) {
            abandon(kStreamReadFailed + ended.error().text);
            return;
        }
        if (!(*ended == *began)) {
            abandon(kStreamFileChanged);
            return;
        }
        // A refused end mark means the recipient never completes the file: not a download.
        if (!dc->sendText(kEndOfFileMark)) return;
        finish.whole = true;
        {
            std::lock_guard lk(file->mu);
            ++file->Downloads;
        }
        registry_.notifyFilesUpdated(nullptr);
        return;
    }
}

}  // namespace oskelo
