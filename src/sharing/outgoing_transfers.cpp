#include "sharing/outgoing_transfers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace

OutgoingTransfers::OutgoingTransfers(Registry& registry, SignalLink& link, UiHooks& ui, TaskRunner& tasks,
                                     std::shared_ptr<rtc::WebRtc> rtc)
    : registry_(registry), link_(link), ui_(ui), tasks_(tasks), rtc_(std::move(rtc)) {}

void OutgoingTransfers::onPeerJoined(const std::string& token) {
    if (!registry_.findFileByToken(token)) return;
    {
        std::lock_guard lk(setUpMu_);
        if (!setUpWaiting_.insert(token).second) return;
        setUpOrder_.push_back(token);
        if (setUpWorkers_ >= kMaxSetUpWorkers) return;
        ++setUpWorkers_;
    }
    auto started = tasks_.start([this] { runSetUps(); });
    if (started) return;
    // The waiting set-ups run on the next task that starts.
    {
        std::lock_guard lk(setUpMu_);
        --setUpWorkers_;
    }
    writeLogLine("[" + token + "] " + started.error().text);
}

// Takes the oldest waiting token whose set-up is not running already, until none is left.
void OutgoingTransfers::runSetUps() {
    for (;;) {
        std::string token;
        {
            std::lock_guard lk(setUpMu_);
            auto it = std::find_if(setUpOrder_.begin(), setUpOrder_.end(),
                                   [&](const std::string& t) { return !setUpRunning_.count(t); });
            if (it == setUpOrder_.end()) {
                --setUpWorkers_;
                return;
            }
            token = std::move(*it);
            setUpOrder_.erase(it);
            setUpWaiting_.erase(token);
            setUpRunning_.insert(token);
        }
        handlePeerJoined(token);
        std::lock_guard lk(setUpMu_);
        setUpRunning_.erase(token);
    }
}

void OutgoingTransfers::handlePeerJoined(const std::string& token) {
    const std::shared_ptr<SharedFile> rec = registry_.findFileByToken(token);
    if (!rec) return;

    // Held across the whole set-up, the offer's write included: a later set-up of the same file
    // waits here and then replaces this one.
    std::lock_guard lk(rec->mu);
    replaceCurrentPeer(*rec);

    auto made = rtc_ ? rtc_->createPeerConnection(rec->IceServers)
                             : Result<std::shared_ptr<rtc::PeerConnection>>(Error("WebRTC недоступен"));
    if (!made) {
        writeLogLine("[" + token + "] " + kLogPeerConnectionFailed + made.error().text);
        return;
    }
    std::shared_ptr<rtc::PeerConnection> pc = made.value();
    rec->PC = pc;

    auto channel = pc->createDataChannel(kTransferChannelLabel);
    if (!channel) {
        writeLogLine("[" + token + "] " + kLogDataChannelFailed + channel.error().text);
        return;
    }
    std::shared_ptr<rtc::DataChannel> dc = channel.value();
    rec->DC = dc;

    // Runs on the stack's thread: the writes, which may wait for the link's write lock and its
    // deadline, go through this connection's queue, in order, so that the stack never waits for
    // the signaling connection.
    auto candidates = std::make_shared<SerialQueue>(
        [this](std::function<void()> job) { return tasks_.start(std::move(job)).ok(); });
    pc->onLocalCandidate([this, candidates, slug = rec->Slug, token](std::optional<rtc::IceCandidateInit> c) {
        if (!c) return;
        SignalMessage m;
        m.Type = "candidate";
        m.Slug = slug;
        m.Token = token;
        m.Payload = encodeIceCandidate(*c);
        candidates->push([this, m = std::move(m)] { (void)link_.sendSignal(m); });
    });

    // A connection kept for its stream goes once its recipient closes or it fails. The hooks
    // never take the record's lock: a set-up holds it while it closes a connection, which waits
    // for that connection's hooks.
    std::weak_ptr<SharedFile> weakRec = rec;
    std::weak_ptr<rtc::PeerConnection> weakPc = pc;
    pc->onIceStateChange([this, weakRec, weakPc](rtc::IceState s) {
        if (s != rtc::IceState::Disconnected && s != rtc::IceState::Failed && s != rtc::IceState::Closed) return;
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
    auto streaming = std::make_shared<std::atomic<bool>>(false);
    rec->DCStreaming = streaming;
    std::weak_ptr<rtc::DataChannel> weakDc = dc;
    dc->onMessage([this, weakRec, weakPc, weakDc, streaming](bool binary, std::string_view data) {
        if (binary || data != kStartTransferRequest) return;
        auto rec = weakRec.lock();
        auto pc = weakPc.lock();
        auto dc = weakDc.lock();
        if (!rec || !pc || !dc) return;
        if (streaming->exchange(true)) return;
        auto started = tasks_.start([this, rec, pc, dc, streaming] {
            streamFile(rec, pc, dc);
            streaming->store(false);
        });
        if (!started) {
            streaming->store(false);
            writeLogLine("[" + rec->Token + "] " + started.error().text);
        }
    });

    auto offer = pc->createOffer();
    if (!offer) return;
    if (!pc->setLocalDescription(offer.value())) return;

    SignalMessage m;
    m.Type = "offer";
    m.Slug = rec->Slug;
    m.Token = token;
    m.Payload = encodeSessionDescription(offer.value());
    (void)link_.sendSignal(m);
}

// Under the record's lock. The connection of a running stream is kept beside the new one, so
// that the stream finishes on it; any other is closed at once.
void OutgoingTransfers::replaceCurrentPeer(SharedFile& rec) {
    if (!rec.PC) return;
    const bool streaming = rec.DCStreaming && rec.DCStreaming->load();
    rec.DCStreaming.reset();
    if (streaming && rec.Kept.size() < kMaxKeptPeersPerFile) {
        rec.Kept.push_back({std::move(rec.PC), std::move(rec.DC)});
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

namespace {

std::shared_ptr<rtc::PeerConnection> currentPeer(const std::shared_ptr<SharedFile>& rec) {
    if (!rec) return nullptr;
    std::lock_guard lk(rec->mu);
    return rec->PC;
}

}  // namespace

void OutgoingTransfers::handleAnswer(const SignalMessage& m) {
    const std::shared_ptr<rtc::PeerConnection> pc = currentPeer(registry_.findFileByToken(m.Token));
    if (!pc) return;
    auto desc = decodeSessionDescription(m.Payload);
    if (!desc) return;
    (void)pc->setRemoteDescription(desc.value());
}

void OutgoingTransfers::handleRemoteCandidate(const SignalMessage& m) {
    const std::shared_ptr<rtc::PeerConnection> pc = currentPeer(registry_.findFileByToken(m.Token));
    if (!pc) return;
    auto cand = decodeIceCandidate(m.Payload);
    if (!cand) return;
    // Before the answer the stack refuses it, and the candidate is lost.
    (void)pc->addIceCandidate(cand.value());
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
