#include "receiving/download_worker.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/data_channel_protocol.h"
#include "core/session_constants.h"
#include "core/signal_dispatch.h"
#include "core/signal_message.h"
#include "core/task_runner.h"
#include "core/ui_hooks.h"
#include "platform/webrtc.h"
#include "platform/websocket_client.h"
#include "receiving/download_job.h"
#include "receiving/download_texts.h"
#include "receiving/downloads.h"
#include "receiving/partial_file.h"

namespace oskelo {
namespace {

constexpr const char* kErrDial = "не удалось подключиться к сигнальному серверу";
constexpr const char* kErrJoin = "ошибка отправки запроса join";
constexpr const char* kErrConnectionLost = "соединение с сервером прервано";
constexpr const char* kErrCreateFile = "не удалось создать файл на диске: ";
constexpr const char* kErrWriteFile = "ошибка записи на диск: ";
constexpr const char* kErrWebRtcInit = "ошибка инициализации WebRTC";
constexpr const char* kErrSetRemote = "ошибка SetRemoteDescription";
constexpr const char* kErrCreateAnswer = "ошибка CreateAnswer";
constexpr const char* kErrSetLocal = "ошибка SetLocalDescription";
constexpr const char* kErrChannelLost = "обрыв Oskelo-канала (";
constexpr const char* kErrNoOffer = "отправитель не ответил";
constexpr const char* kErrNoConnection = "не удалось соединиться с отправителем";
constexpr const char* kChannelClosedName = "closed";  // the channel's state, told like the ICE states
// A channel closes with its connection too: the connection's loss, told within this time, is
// the one the job keeps.
constexpr std::chrono::milliseconds kChannelLossGrace{500};

// One download on its own signaling connection. Shared by the worker task, its cancel watcher
// and the WebRTC hooks; the hooks hold it weakly, so nothing of it outlives the download.
class DownloadWorker : public std::enable_shared_from_this<DownloadWorker> {
public:
    DownloadWorker(const DownloadWorkerContext& context, OneShotPtr cancel,
                   std::shared_ptr<DownloadJob> job, std::string folder)
        : ctx_(context), cancel_(std::move(cancel)), job_(std::move(job)), folder_(std::move(folder)) {
        steps_.on("error", [this](const SignalMessage& m) {
            fail(m.Error);
            return false;
        });
        steps_.on("joined", [this](const SignalMessage& m) { return onJoined(m); });
        steps_.on("offer", [this](const SignalMessage& m) { return onOffer(m); });
        steps_.on("candidate", [this](const SignalMessage& m) {
            onRemoteCandidate(m);
            return true;
        });
    }

    void run() {
        if (!dial()) {
            fail(kErrDial);
            return;
        }
        if (auto watching = startCancelWatcher(); !watching) {
            fail(watching.error().text);
            cleanUp();
            return;
        }
        SignalMessage join;
        join.Type = "join";
        join.Slug = job_->Slug;
        join.Token = job_->Token;
        if (!send(join))
            fail(kErrJoin);
        else
            readLoop();
        // Cancelled: the watcher sends "release" and closes; the connection stays open until it
        // has, also when the read loop saw the cancellation first.
        if (cancel_->raised()) watcherDone_->wait();
        cleanUp();
    }

private:
    // --- the connection ---

    bool dial() {
        if (!ctx_.ws) return false;
        WsDialRequest req;
        req.url = ctx_.wsURL;
        req.headers = {{"Origin", ctx_.baseURL}, {"User-Agent", kReceiverUserAgent}};
        req.timeout = kDialTimeout;
        req.cancel = cancel_;
        auto dialed = ctx_.ws->dial(req);
        if (!dialed) return false;
        conn_ = std::move(*dialed);
        return true;
    }

    Status send(const SignalMessage& m) {
        std::lock_guard lk(writeMu_);
        return conn_->writeText(encodeSignalMessage(m), kSignalWriteDeadline);
    }

    void sendRelease() {
        SignalMessage release;
        release.Type = "release";
        (void)send(release);
    }

    // The download failure routine: the first failure's text stays. A failure of the peer
    // connection itself tells whether it had ever connected.
    enum class PeerFailure { No, Yes };
    void fail(const std::string& text, PeerFailure peer = PeerFailure::No) {
        std::string name;
        const bool neverConnected = peer == PeerFailure::Yes && offered_ && !connected_;
        const bool first = ctx_.downloads.update([&] {
            if (job_->Status != download::kConnecting && job_->Status != download::kDownloading) return false;
            name = job_->Status == download::kDownloading ? job_->FileName : job_->Token;
            job_->Status = download::kError;
            job_->Error = text;
            job_->NeverConnected = neverConnected;
            return true;
        });
        ctx_.ui.status(download::kStatusIdle, true);
        if (first) ctx_.ui.event("загрузка не удалась: " + name + ": " + text);
    }

    Status startCancelWatcher() {
        return ctx_.tasks.start([self = shared_from_this()] {
            auto wake = std::make_shared<OneShot>();
            self->exited_->onRaise([wake] { wake->raise(); });
            self->cancel_->onRaise([wake] { wake->raise(); });
            wake->wait();
            if (!self->exited_->raised()) {
                self->sendRelease();
                self->conn_->close();
            }
            self->watcherDone_->raise();
        });
    }

    // --- the read loop and its steps; each step returns false when the worker ends ---

    void readLoop() {
        for (;;) {
            if (cancel_->raised() || finished_->raised()) return;
            auto frame = conn_->read();
            if (!frame) {
                fail(kErrConnectionLost);
                return;
            }
            auto m = decodeSignalMessage(frame->data);
            if (!m) {
                fail(kErrConnectionLost);
                return;
            }
            const auto* step = steps_.find(m->Type);
            if (step && !(*step)(*m)) return;
        }
    }

    bool onJoined(const SignalMessage& m) {
        // The server sends "joined" once; a repeated one would only restart what runs already,
        // so it is ignored and the first one's file and peer connection stay in use.
        if (joined_) return true;
        const bool connecting = ctx_.downloads.update([&] {
            if (job_->Status != download::kConnecting) return false;
            job_->FileName = m.FileName;
            job_->FileSize = m.FileSize;
            job_->Status = download::kDownloading;
            return true;
        });
        if (!connecting) return false;
        joined_ = true;
        receivingSince_ = std::chrono::steady_clock::now();
        ctx_.ui.status(download::kStatusReceivingPrefix + m.FileName, true);
        ctx_.ui.event("загрузка началась: " + m.FileName + ", " + std::to_string(m.FileSize) + " байт");

        auto created = PartialFile::create(folder_, m.FileName);
        if (!created) {
            fail(kErrCreateFile + created.error().text);
            return false;
        }
        {
            std::lock_guard lk(fileMu_);
            file_ = std::move(*created);
        }

        if (!ctx_.rtc) {
            fail(kErrWebRtcInit);
            return false;
        }
        auto made = ctx_.rtc->createPeerConnection(toRtcIceServers(m.IceServers));
        if (!made) {
            fail(kErrWebRtcInit);
            return false;
        }
        std::shared_ptr<rtc::PeerConnection> pc = *made;
        {
            std::lock_guard lk(pcMu_);
            pc_ = pc;
        }
        std::weak_ptr<DownloadWorker> weak = weak_from_this();
        pc->onLocalCandidate([weak](std::optional<rtc::IceCandidateInit> c) {
            if (auto self = weak.lock()) self->onLocalCandidate(std::move(c));
        });
        pc->onIceStateChange([weak](rtc::IceState s) {
            if (auto self = weak.lock()) self->onIceState(s);
        });
        pc->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> dc) {
            if (auto self = weak.lock()) self->onChannel(std::move(dc));
        });
        startLimit(ctx_.waits.offer, &DownloadWorker::offered_, kErrNoOffer, PeerFailure::No);
        return true;
    }

    bool onOffer(const SignalMessage& m) {
        std::shared_ptr<rtc::PeerConnection> pc;
        {
            std::lock_guard lk(pcMu_);
            pc = pc_;
        }
        if (!pc) return true;  // an offer before "joined" is dropped
        auto offer = decodeSessionDescription(m.Payload);
        if (!offer) return true;
        if (!pc->setRemoteDescription(*offer)) {
            fail(kErrSetRemote);
            return false;
        }
        if (!offered_.exchange(true))
            startLimit(ctx_.waits.connect, &DownloadWorker::connected_, kErrNoConnection, PeerFailure::Yes);
        {
            std::lock_guard lk(pcMu_);
            for (const auto& c : pendingCandidates_) (void)pc->addIceCandidate(c);
            pendingCandidates_.clear();
        }
        auto answer = pc->createAnswer();
        if (!answer) {
            fail(kErrCreateAnswer);
            return false;
        }
        if (!pc->setLocalDescription(*answer)) {
            fail(kErrSetLocal);
            return false;
        }
        SignalMessage reply;
        reply.Type = "answer";
        reply.Slug = job_->Slug;
        reply.Token = job_->Token;
        reply.Payload = encodeSessionDescription(*answer);
        (void)send(reply);

        // Candidates found while the answer was being set wait until it has gone out, so the
        // sender never gets a candidate before the description it belongs to.
        std::vector<rtc::IceCandidateInit> held;
        {
            std::lock_guard lk(localMu_);
            answerSent_ = true;
            held.swap(heldLocalCandidates_);
        }
        for (const auto& c : held) sendCandidate(c);
        return true;
    }

    void onRemoteCandidate(const SignalMessage& m) {
        auto c = decodeIceCandidate(m.Payload);
        if (!c) return;
        std::lock_guard lk(pcMu_);
        if (pc_ && pc_->hasRemoteDescription())
            (void)pc_->addIceCandidate(*c);
        else
            pendingCandidates_.push_back(std::move(*c));
    }

    // --- WebRTC hooks (the stack's tasks; none takes the peer-connection lock) ---

    void onLocalCandidate(std::optional<rtc::IceCandidateInit> c) {
        if (!c || cancel_->raised()) return;
        {
            std::lock_guard lk(localMu_);
            if (!answerSent_) {
                heldLocalCandidates_.push_back(std::move(*c));
                return;
            }
        }
        sendCandidate(*c);
    }

    void sendCandidate(const rtc::IceCandidateInit& c) {
        if (cancel_->raised()) return;
        SignalMessage m;
        m.Type = "candidate";
        m.Slug = job_->Slug;
        m.Token = job_->Token;
        m.Payload = encodeIceCandidate(c);
        (void)send(m);
    }

    void onIceState(rtc::IceState s) {
        if (s == rtc::IceState::Connected || s == rtc::IceState::Completed) connected_ = true;
        if (s != rtc::IceState::Disconnected && s != rtc::IceState::Failed) return;
        fail(std::string(kErrChannelLost) + rtc::iceStateName(s) + ")", PeerFailure::Yes);
        conn_->close();
    }

    // The file comes from the first channel that opens; any later channel of the connection is
    // ignored, its messages and its closing alike, so no peer can mix two channels into one file.
    void onChannel(std::shared_ptr<rtc::DataChannel> dc) {
        {
            std::lock_guard lk(channelsMu_);
            channels_.push_back(dc);
        }
        auto started = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<DownloadWorker> weak = weak_from_this();
        std::weak_ptr<rtc::DataChannel> weakDc = dc;
        const rtc::DataChannel* id = dc.get();  // held by channels_ until the clean-up
        auto open = [weak, weakDc, id, started] {
            auto self = weak.lock();
            auto ch = weakDc.lock();
            if (!self || !ch || self->cancel_->raised() || !self->takesFileFrom(id)) return;
            if (started->exchange(true)) return;
            (void)ch->sendText(kStartTransferRequest);
        };
        dc->onOpen(open);
        dc->onMessage([weak, id](bool binary, std::string_view data) {
            auto self = weak.lock();
            if (self && self->takesFileFrom(id)) self->onMessage(binary, data);
        });
        dc->onClose([weak, id] {
            if (auto self = weak.lock()) self->onChannelClosed(id);
        });
        // A channel may already be open when the stack hands it over.
        if (dc->state() == rtc::ChannelState::Open) open();
    }

    // Whether the file comes from this channel: the first one asked, once it is open (a
    // message shows that too), becomes the file's channel.
    bool takesFileFrom(const rtc::DataChannel* channel) {
        const rtc::DataChannel* taken = nullptr;
        return fileChannel_.compare_exchange_strong(taken, channel) || taken == channel;
    }

    // The file's channel closed before "EOF", or a channel closed while none carried the file
    // yet: the file will never be complete.
    void onChannelClosed(const rtc::DataChannel* channel) {
        const rtc::DataChannel* taken = fileChannel_.load();
        if (taken && taken != channel) return;
        auto timer = std::make_shared<boost::asio::steady_timer>(ctx_.tasks.io(), kChannelLossGrace);
        std::weak_ptr<DownloadWorker> weak = weak_from_this();
        timer->async_wait([weak, timer](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->cancel_->raised() || self->finished_->raised()) return;
            if (!self->ctx_.downloads.read([&] { return self->job_->Status == download::kDownloading; })) return;
            self->fail(std::string(kErrChannelLost) + kChannelClosedName + ")");
            self->conn_->close();
        });
    }

    // Ends a download that still waits for the sender after `after`: unless `met` has been set
    // by then, the job fails with `text` and the connection closes, which ends the worker. A
    // cancelled, finished or failed download is left alone. The timer goes with the worker.
    void startLimit(std::chrono::milliseconds after, std::atomic<bool> DownloadWorker::*met, const char* text,
                    PeerFailure peer) {
        auto& timer = limits_.emplace_back(std::make_unique<boost::asio::steady_timer>(ctx_.tasks.io(), after));
        std::weak_ptr<DownloadWorker> weak = weak_from_this();
        timer->async_wait([weak, met, text, peer](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || (self.get()->*met).load() || self->cancel_->raised() || self->finished_->raised())
                return;
            if (!self->ctx_.downloads.read([&] { return self->job_->Status == download::kDownloading; })) return;
            self->fail(text, peer);
            self->conn_->close();
        });
    }

    void onMessage(bool binary, std::string_view data) {
        if (cancel_->raised()) return;
        if (!ctx_.downloads.read([&] { return job_->Status == download::kDownloading; })) return;
        if (binary) {
            Status written;
            {
                std::lock_guard lk(fileMu_);
                if (!file_) return;
                written = file_->append(data);
            }
            if (!written) {
                fail(kErrWriteFile + written.error().text);
                conn_->close();
                return;
            }
            ctx_.downloads.update([&] { job_->Received += static_cast<std::int64_t>(data.size()); });
            return;
        }
        if (data == kEndOfFileMark) complete();
    }

    void complete() {
        Result<std::string> saved = Error("no file");
        {
            std::lock_guard lk(fileMu_);
            if (!file_) return;
            saved = file_->complete();
            file_.reset();
        }
        if (!saved) {
            fail(kErrCreateFile + saved.error().text);
            conn_->close();
            return;
        }
        // "done" is set before "release" goes out: a server that closes the connection on
        // "release" must not make the worker's failed read the job's outcome.
        std::int64_t bytes = 0;
        const bool done = ctx_.downloads.update([&] {
            if (job_->Status != download::kDownloading) return false;
            job_->Status = download::kDone;
            job_->SavedPath = *saved;
            job_->FinishedAt = std::chrono::system_clock::now();
            bytes = job_->Received;
            return true;
        });
        if (done)
            ctx_.ui.event("загрузка завершена: " + *saved + ", " + std::to_string(bytes) + " байт, " +
                          rateSince(bytes, receivingSince_));
        // Cancelled while the file was being completed: the user asked for no file.
        if (!done) (void)removeFile(*saved);
        sendRelease();
        ctx_.ui.status(download::kStatusIdle, true);
        finished_->raise();
        conn_->close();
    }

    void cleanUp() {
        conn_->close();
        {
            std::lock_guard lk(pcMu_);
            if (pc_) pc_->close();
            pc_.reset();
        }
        // Released outside the lock: a channel's release waits for the stack's own lock, which
        // the stack holds while it calls the channel hook, which takes channelsMu_.
        std::vector<std::shared_ptr<rtc::DataChannel>> channels;
        {
            std::lock_guard lk(channelsMu_);
            channels.swap(channels_);
        }
        channels.clear();
        {
            std::lock_guard lk(fileMu_);
            if (file_) file_->discard();
            file_.reset();
        }
        exited_->raise();
    }

    const DownloadWorkerContext& ctx_;
    const OneShotPtr cancel_;
    const std::shared_ptr<DownloadJob> job_;
    const std::string folder_;
    SignalDispatch<bool> steps_;  // the read loop's steps: false ends the worker

    std::shared_ptr<WebSocketConnection> conn_;  // set by the dial, before any other task runs
    std::mutex writeMu_;
    const OneShotPtr exited_ = std::make_shared<OneShot>();
    const OneShotPtr watcherDone_ = std::make_shared<OneShot>();  // the cancel watcher has ended
    const OneShotPtr finished_ = std::make_shared<OneShot>();
    bool joined_ = false;  // read loop only
    // The sender's offer has been applied; the peer connection has connected.
    std::atomic<bool> offered_{false};
    std::atomic<bool> connected_{false};
    // The waits for the sender; made by the read loop, cancelled when the worker goes.
    std::vector<std::unique_ptr<boost::asio::steady_timer>> limits_;
    // Set when "joined" came, before the peer connection that ends the download exists.
    std::chrono::steady_clock::time_point receivingSince_;

    std::mutex pcMu_;
    std::shared_ptr<rtc::PeerConnection> pc_;
    std::vector<rtc::IceCandidateInit> pendingCandidates_;

    std::mutex localMu_;
    bool answerSent_ = false;
    std::vector<rtc::IceCandidateInit> heldLocalCandidates_;

    std::mutex channelsMu_;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
    std::atomic<const rtc::DataChannel*> fileChannel_{nullptr};  // where the file comes from, once one opened

    std::mutex fileMu_;
    std::unique_ptr<PartialFile> file_;
};

}  // namespace

void failUnstartedWorker(const DownloadWorkerContext& context, DownloadJob& job, const Error& why) {
    context.downloads.update([&] {
        job.Queued = false;
        if (job.Status == download::kConnecting || job.Status == download::kDownloading) {
            job.Status = download::kError;
            job.Error = why.text;
        }
    });
    context.ui.status(download::kStatusIdle, true);
    job.workerDone->raise();
}

void runDownloadWorker(const DownloadWorkerContext& context, OneShotPtr cancel,
                       std::shared_ptr<DownloadJob> job, std::string downloadDir) {
    context.downloads.update([&] { job->Queued = false; });
    if (cancel->raised()) {
        job->workerDone->raise();
        return;
    }
    auto worker = std::make_shared<DownloadWorker>(context, std::move(cancel), job,
                                                   std::move(downloadDir));
    worker->run();
    job->workerDone->raise();
}

}  // namespace oskelo
