// WebRTC facility on libwebrtc (the tg_owt build): one peer-connection factory per process, made
// without media, and thin wrappers for peer connections and data channels.
//
// Threads: every observer callback of the stack, and so every hook of the wrappers, runs on the
// stack's signaling thread. close() flips a shared alive flag and then makes a blocking call onto
// that thread, so once it returns no hook is running or will run again.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/call/call_factory_interface.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

#include "base/hook_slot.h"
#include "platform/host_facilities.h"
#include "platform/webrtc.h"

namespace {

namespace api = oskelo::rtc;
using oskelo::HookSlot;
using oskelo::Error;
using oskelo::Result;
using oskelo::Status;
using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;
using IceConnState = webrtc::PeerConnectionInterface::IceConnectionState;

// Longest wait for one of the stack's asynchronous answers; it always answers, this is a backstop.
constexpr auto kStackAnswerLimit = std::chrono::seconds(30);

// --- the process-wide stack ---

struct Stack {
    // The factory works through raw pointers to these three threads, so they must live as long as
    // it does. A null factory is the sign that start-up failed.
    std::unique_ptr<rtc::Thread> network;
    std::unique_ptr<rtc::Thread> worker;
    std::unique_ptr<rtc::Thread> signaling;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

// Only the exact text "1" counts: an unset variable, an empty one, "true" and "01" all give false.
bool envIsOne(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
}

// Made once and never destroyed: peer connections may be released by any thread up to the exit.
Stack* theStack() {
    // The initialiser of a function-local static runs once even if several threads arrive
    // together; the others wait for it. A failed start is kept as well: later calls get the same
    // Stack without a factory and do not try again.
    static Stack* stack = [] {
        // The stack logs to stderr by default; the agent's stderr carries its own log lines only.
        rtc::LogMessage::LogToDebug(envIsOne("OSKELO_WEBRTC_LOG") ? rtc::LS_WARNING : rtc::LS_NONE);
        rtc::InitializeSSL();
        auto* s = new Stack;
        // This thread does the socket I/O, so it needs a socket server to wait on; the other two
        // only run tasks.
        s->network = rtc::Thread::CreateWithSocketServer();
        s->worker = rtc::Thread::Create();
        s->signaling = rtc::Thread::Create();
        s->network->SetName("rtc-network", nullptr);
        s->worker->SetName("rtc-worker", nullptr);
        s->signaling->SetName("rtc-signaling", nullptr);
        // Leaves the factory null, which createPeerConnection() reports as an error. Threads that
        // did start keep running.
        if (!s->network->Start() || !s->worker->Start() || !s->signaling->Start()) return s;

        webrtc::PeerConnectionFactoryDependencies deps;
        deps.network_thread = s->network.get();
        deps.worker_thread = s->worker.get();
        deps.signaling_thread = s->signaling.get();
        deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
        deps.call_factory = webrtc::CreateCallFactory();
        s->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
        if (s->factory) {
            webrtc::PeerConnectionFactoryInterface::Options options;
            // Test-only: loopback-only network namespaces need the loopback adapter.
            if (envIsOne("OSKELO_TEST_ALLOW_LOOPBACK"))
                options.network_ignore_mask &= ~rtc::ADAPTER_TYPE_LOOPBACK;
            // Applied before the Stack is handed to a caller, so no connection can be created
            // ahead of these options.
            s->factory->SetOptions(options);
        }
        return s;
    }();
    return stack;
}

// --- small helpers ---

// What a peer connection shares with its channels and observers.
struct Link {
    explicit Link(rtc::Thread* t) : signaling(t) {}
    // Not owned; the pointer stays valid because the Stack is never destroyed.
    rtc::Thread* const signaling;
    // Goes from true to false once, in TgPeerConnection::close(), and never back. Channels share
    // it, so closing the connection silences their hooks too.
    std::atomic<bool> alive{true};
    // Last state the stack reported for the whole connection. TgDataChannel::state() reads it so
    // that a channel counts as closed once the connection has failed, even if the channel itself
    // has had no event.
    std::atomic<PcState> pcState{PcState::kNew};
};

api::IceState toIceState(IceConnState s) {
    switch (s) {
        case IceConnState::kIceConnectionNew: return api::IceState::New;
        case IceConnState::kIceConnectionChecking: return api::IceState::Checking;
        case IceConnState::kIceConnectionConnected: return api::IceState::Connected;
        case IceConnState::kIceConnectionCompleted: return api::IceState::Completed;
        case IceConnState::kIceConnectionFailed: return api::IceState::Failed;
        case IceConnState::kIceConnectionDisconnected: return api::IceState::Disconnected;
        case IceConnState::kIceConnectionClosed: return api::IceState::Closed;
        default: return api::IceState::Closed;
    }
}

api::ChannelState toChannelState(webrtc::DataChannelInterface::DataState s) {
    switch (s) {
        case webrtc::DataChannelInterface::kConnecting: return api::ChannelState::Connecting;
        case webrtc::DataChannelInterface::kOpen: return api::ChannelState::Open;
        case webrtc::DataChannelInterface::kClosing: return api::ChannelState::Closing;
        case webrtc::DataChannelInterface::kClosed: return api::ChannelState::Closed;
    }
    // Reached only for a value outside the enum; Closed makes send() refuse.
    return api::ChannelState::Closed;
}

// Joins the step and the stack's own message: "data channel" with "bad label" gives "data channel:
// bad label", and with an empty message just "data channel", without a dangling colon.
Error stackError(const std::string& what, const webrtc::RTCError& e) {
    std::string m = e.message();
    return Error(m.empty() ? what : what + ": " + m);
}

// Waits for a promise that the stack fulfils on its own thread.
template <class T>
Result<T> awaitAnswer(std::future<Result<T>>& f, const std::string& what) {
    // Giving up here is harmless to a late answer: the promise lives in an observer that the stack
    // also holds a reference to, so it can still be set after this future is gone.
    if (f.wait_for(kStackAnswerLimit) != std::future_status::ready)
        return Error(what + ": no answer from the WebRTC stack");
    return f.get();
}

// The text in `what` is used only for the timeout; a refusal carries the message its observer or
// callback built.
Status awaitStatus(std::future<Status>& f, const std::string& what) {
    if (f.wait_for(kStackAnswerLimit) != std::future_status::ready)
        return Error(what + ": no answer from the WebRTC stack");
    return f.get();
}

// --- data channel ---

// Observer of one native channel; owned jointly by its wrapper and the task that unregisters it.
class ChannelCore : public webrtc::DataChannelObserver {
public:
    ChannelCore(std::shared_ptr<Link> link, rtc::scoped_refptr<webrtc::DataChannelInterface> dc)
        : link_(std::move(link)), dc_(std::move(dc)) {}

    // Must run on the signaling thread, or before the connection can deliver anything.
    void attach() {
        // Reads the current state because a channel may already be past kConnecting when it is
        // handed over, and no change event would repeat that.
        state_ = dc_->state();
        dc_->RegisterObserver(this);
    }

    void OnStateChange() override {
        // Stored before the hook runs, so a hook that calls state() or sends from inside onOpen
        // already sees the channel as open.
        state_ = dc_->state();
        if (state_ == webrtc::DataChannelInterface::kOpen) maybeFireOpen();
    }

    // A message that arrives while no hook is set is dropped, not queued. The view points into the
    // stack's buffer and nothing here prolongs its life, so a hook that keeps the bytes must copy
    // them.
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        if (!live()) return;
        auto h = message_.get();
        if (h && *h)
            (*h)(buffer.binary,
                 std::string_view(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.size()));
    }

    void OnBufferedAmountChange(uint64_t) override {
        if (!live()) return;
        auto h = low_.get();
        if (!h || !*h) return;
        // Compares the level and does not look for a crossing, so the hook can run again on each
        // change while the queue stays low. With a threshold of 1000, a queue of 1200 bytes is
        // silent, while 1000 and 400 both fire. The default of 0 fires only on an empty queue.
        if (dc_->buffered_amount() <= threshold_.load()) (*h)();
    }

    // On the signaling thread only.
    void maybeFireOpen() {
        // Called from two places, the state change and the task posted by onOpen(), because hook
        // and open event can come in either order. Whichever finds both in place fires.
        if (openFired_ || !live() || state_ != webrtc::DataChannelInterface::kOpen) return;
        auto h = open_.get();
        // Leaves openFired_ false, so a hook set later still gets its call.
        if (!h || !*h) return;
        // Set before the call, so the hook runs at most once per channel; an onOpen() hook that
        // replaces one already fired is not called.
        openFired_ = true;
        (*h)();
    }

    void clearHooks() {
        open_.set(nullptr);
        message_.set(nullptr);
        low_.set(nullptr);
    }

    // False as soon as either the channel or its connection has been closed, whichever comes
    // first.
    bool live() const { return link_->alive.load() && !closed_.load(); }

    std::shared_ptr<Link> link_;
    // The native channel holds only a raw pointer back to this observer, so the core must stay
    // alive until UnregisterObserver() has run.
    rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
    // Written from the stack's callbacks and read by state() on the caller's thread, hence atomic.
    std::atomic<webrtc::DataChannelInterface::DataState> state_{webrtc::DataChannelInterface::kConnecting};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> threshold_{0};
    bool openFired_ = false;  // signaling thread only
    HookSlot<void()> open_;
    HookSlot<void(bool, std::string_view)> message_;
    HookSlot<void()> low_;
};

class TgDataChannel : public api::DataChannel {
public:
    explicit TgDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

    ~TgDataChannel() override {
        // Unregister on the signaling thread, never inside one of the channel's own callbacks.
        core_->clearHooks();
        // The task keeps its own reference, so the observer outlives this wrapper until it has
        // been unregistered. Unregistering here directly could pull the observer away while one of
        // its callbacks is still on the stack.
        auto core = core_;
        core_->link_->signaling->PostTask([core]() mutable {
            core->dc_->UnregisterObserver();
            core.reset();
        });
    }

    std::string label() const override { return core_->dc_->label(); }

    // The flag given to DataBuffer marks the message as binary or text; the receiving hook gets it
    // back as its first argument.
    Status sendBinary(const std::uint8_t* data, std::size_t size) override {
        return send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, size), true));
    }

    Status sendText(std::string_view text) override {
        return send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text.data(), text.size()), false));
    }

    std::uint64_t bufferedAmount() const override { return core_->dc_->buffered_amount(); }

    void setBufferedAmountLowThreshold(std::uint64_t bytes) override { core_->threshold_ = bytes; }

    void onBufferedAmountLow(std::function<void()> hook) override { core_->low_.set(std::move(hook)); }

    void onOpen(std::function<void()> hook) override {
        // The hook must be stored before the task is posted, or the check could run, find no hook
        // and never be repeated for a channel that is already open.
        core_->open_.set(std::move(hook));
        // The channel may have opened before the hook came; check again on the stack's thread.
        std::weak_ptr<ChannelCore> weak = core_;
        // A weak reference, so a pending check does not keep a dropped channel alive; if the core
        // has gone, the task does nothing.
        core_->link_->signaling->PostTask([weak] {
            if (auto c = weak.lock()) c->maybeFireOpen();
        });
    }

    void onMessage(std::function<void(bool, std::string_view)> hook) override {
        core_->message_.set(std::move(hook));
    }

    // Asks in order: closed on our side, then connection failed or closed, then the channel's own
    // state. A channel last seen as kOpen on a failed connection therefore reports Closed, and
    // send() refuses.
    api::ChannelState state() const override {
        if (!core_->live()) return api::ChannelState::Closed;
        PcState pc = core_->link_->pcState.load();
        if (pc == PcState::kFailed || pc == PcState::kClosed) return api::ChannelState::Closed;
        return toChannelState(core_->state_.load());
    }

    void close() override {
        // The exchange lets only the first caller through. Setting the flag before Close() also
        // makes live() false, so no further hook starts while the native channel shuts down.
        if (core_->closed_.exchange(true)) return;
        core_->dc_->Close();  // a blocking call onto the signaling thread
        // Comes after the blocking call. Dropping the hooks frees what they captured, which may
        // include this channel's own wrapper.
        core_->clearHooks();
    }

    const std::shared_ptr<ChannelCore>& core() const { return core_; }

private:
    Status send(const webrtc::DataBuffer& buffer) {
        // Gives a clear error for the common case, but the channel can still close between this
        // check and the call below, so the result of Send() is checked as well.
        if (state() != api::ChannelState::Open) return Error("data channel is not open");
        // The stack refuses a message when its queue is full (16 MiB) or the channel has closed.
        if (!core_->dc_->Send(buffer)) return Error("data channel refused the message");
        return {};
    }

    std::shared_ptr<ChannelCore> core_;
};

// --- peer connection ---

class PcCore : public webrtc::PeerConnectionObserver {
public:
    // The stack calls this object through a raw pointer, so TgPeerConnection must keep it alive
    // until the native connection has been released.
    explicit PcCore(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}

    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
        auto core = std::make_shared<ChannelCore>(link_, dc);
        // Attached before the hook sees the channel, so state() is already right inside the hook.
        core->attach();
        track(core);
        // Unless the hook keeps this wrapper, it is destroyed on return and its destructor
        // unregisters the observer. onDataChannel() therefore has to be set before the remote side
        // opens channels. Setting onMessage() inside the hook loses nothing, since messages are
        // delivered on this same thread.
        auto wrapper = std::make_shared<TgDataChannel>(core);
        if (!link_->alive) return;
        auto h = channel_.get();
        if (h && *h) (*h)(wrapper);
    }

    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
        if (s != webrtc::PeerConnectionInterface::kIceGatheringComplete || !link_->alive) return;
        auto h = candidate_.get();
        // An empty optional tells the hook that no more candidates will follow.
        if (h && *h) (*h)(std::nullopt);
    }

    void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
        if (!c || !link_->alive) return;
        auto h = candidate_.get();
        if (!h || !*h) return;
        api::IceCandidateInit init;
        std::string text;
        init.candidate = c->ToString(&text) ? text : "candidate:";
        // Makes the prefix uniform whether or not the stack wrote it: "1 1 udp" becomes
        // "candidate:1 1 udp", and text that already starts with "candidate:" is left alone.
        if (init.candidate.rfind("candidate:", 0) != 0) init.candidate = "candidate:" + init.candidate;
        init.sdpMid = c->sdp_mid();
        // A negative index, meaning not set, becomes 0; the mid is passed on unchanged.
        init.sdpMLineIndex = std::max(0, c->sdp_mline_index());
        (*h)(init);
    }

    void OnStandardizedIceConnectionChange(IceConnState s) override {
        if (!link_->alive) return;
        auto h = ice_.get();
        if (h && *h) (*h)(toIceState(s));
    }

    // Recorded without a look at the alive flag: no hook runs here, and channels may still ask for
    // the state after the close.
    void OnConnectionChange(PcState s) override { link_->pcState = s; }

    void track(const std::shared_ptr<ChannelCore>& c) {
        std::lock_guard lk(m_);
        // Dropped channels are swept out on each addition, so the list does not grow with every
        // channel ever opened.
        std::erase_if(channels_, [](const std::weak_ptr<ChannelCore>& w) { return w.expired(); });
        channels_.push_back(c);
    }

    // Drops every hook of the connection and its channels (and so the references they hold).
    void clearHooks() {
        candidate_.set(nullptr);
        ice_.set(nullptr);
        channel_.set(nullptr);
        std::vector<std::weak_ptr<ChannelCore>> chans;
        {
            std::lock_guard lk(m_);
            // Takes the list under the lock but clears the hooks outside it. Freeing a hook can
            // run destructors of whatever it captured, even the connection's own, which would come
            // back here and lock the same mutex again.
            chans.swap(channels_);
        }
        for (auto& w : chans)
            if (auto c = w.lock()) c->clearHooks();
    }

    std::shared_ptr<Link> link_;
    HookSlot<void(std::optional<api::IceCandidateInit>)> candidate_;
    HookSlot<void(api::IceState)> ice_;
    HookSlot<void(std::shared_ptr<api::DataChannel>)> channel_;

private:
    // Guards channels_, which is touched by the signaling thread for incoming channels and by
    // callers that create or close.
    std::mutex m_;
    // Weak, so being listed here does not keep a channel alive.
    std::vector<std::weak_ptr<ChannelCore>> channels_;
};

class CreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    // Call once, before the observer is handed to the stack: a promise gives out its future a
    // single time.
    std::future<Result<api::SessionDescription>> future() { return p_.get_future(); }
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
        // The stack passes ownership of the raw pointer, so it is wrapped first and freed on the
        // error path too.
        std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
        api::SessionDescription d;
        d.type = webrtc::SdpTypeToString(owned->GetType());
        if (!owned->ToString(&d.sdp)) {
            p_.set_value(Error("session description cannot be written"));
            return;
        }
        p_.set_value(std::move(d));
    }
    void OnFailure(webrtc::RTCError e) override { p_.set_value(stackError("session description", e)); }

private:
    std::promise<Result<api::SessionDescription>> p_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
public:
    std::future<Status> future() { return p_.get_future(); }
    void OnSetLocalDescriptionComplete(webrtc::RTCError e) override {
        p_.set_value(e.ok() ? Status{} : Status(stackError("local description refused", e)));
    }

private:
    std::promise<Status> p_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
public:
    std::future<Status> future() { return p_.get_future(); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override {
        p_.set_value(e.ok() ? Status{} : Status(stackError("remote description refused", e)));
    }

private:
    std::promise<Status> p_;
};

Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> toNative(const api::SessionDescription& d) {
    std::string type = d.type;
    // Lower-cases a copy, so "OFFER" is accepted as "offer" while the error below still shows the
    // caller's spelling. The lambda takes unsigned char because tolower() is undefined for
    // negative values.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    auto sdpType = webrtc::SdpTypeFromString(type);
    if (!sdpType) return Error("unknown session description type: " + d.type);
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(*sdpType, d.sdp, &err);
    if (!desc) return Error("session description does not parse: " + err.description);
    return std::unique_ptr<webrtc::SessionDescriptionInterface>(std::move(desc));
}

class TgPeerConnection : public api::PeerConnection {
public:
    TgPeerConnection(std::shared_ptr<PcCore> core,
                     rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
        : core_(std::move(core)), pc_(std::move(pc)) {}

    ~TgPeerConnection() override {
        // Ends the hooks before the members go. After an earlier close() this is harmless, as the
        // native Close() is not repeated.
        close();
        // The native connection keeps a raw pointer to its observer: release both together on
        // the signaling thread, connection first, outside any callback of the stack.
        auto pc = std::move(pc_);
        auto core = core_;
        core_->link_->signaling->PostTask([pc = std::move(pc), core = std::move(core)]() mutable {
            pc = nullptr;
            core.reset();
        });
    }

    Result<std::shared_ptr<api::DataChannel>> createDataChannel(const std::string& label) override {
        // Unlike the offer and description calls, this is allowed on the signaling thread, so a
        // hook may open channels: there is no promise to wait for.
        if (!core_->link_->alive) return Error("peer connection is closed");
        webrtc::DataChannelInit init;
        init.ordered = true;
        // Not negotiated by the application, so the stack announces the channel to the remote
        // side, where it arrives through OnDataChannel().
        init.negotiated = false;
        auto r = pc_->CreateDataChannelOrError(label, &init);
        if (!r.ok()) return stackError("data channel", r.error());
        auto chan = std::make_shared<ChannelCore>(core_->link_, r.MoveValue());
        // Registering goes through the stack's proxy, which runs it on the signaling thread.
        chan->attach();
        // Lets PcCore::clearHooks() reach this channel when the connection closes.
        core_->track(chan);
        return std::shared_ptr<api::DataChannel>(std::make_shared<TgDataChannel>(chan));
    }

    void onLocalCandidate(std::function<void(std::optional<api::IceCandidateInit>)> hook) override {
        core_->candidate_.set(std::move(hook));
    }
    void onIceStateChange(std::function<void(api::IceState)> hook) override {
        core_->ice_.set(std::move(hook));
    }
    void onDataChannel(std::function<void(std::shared_ptr<api::DataChannel>)> hook) override {
        core_->channel_.set(std::move(hook));
    }

    Result<api::SessionDescription> createOffer() override { return create(true); }
    Result<api::SessionDescription> createAnswer() override { return create(false); }

    Status setLocalDescription(const api::SessionDescription& d) override {
        // Checked before parsing, so a closed connection is reported as such whatever the
        // description holds.
        if (auto s = usable(); !s) return s;
        auto desc = toNative(d);
        if (!desc) return desc.error();
        auto obs = rtc::make_ref_counted<SetLocalObserver>();
        // Taken before the call below, since the answer may arrive on the signaling thread before
        // that call returns.
        auto f = obs->future();
        pc_->SetLocalDescription(std::move(*desc), obs);
        return awaitStatus(f, "local description");
    }

    Status setRemoteDescription(const api::SessionDescription& d) override {
        if (auto s = usable(); !s) return s;
        auto desc = toNative(d);
        if (!desc) return desc.error();
        auto obs = rtc::make_ref_counted<SetRemoteObserver>();
        auto f = obs->future();
        pc_->SetRemoteDescription(std::move(*desc), obs);
        return awaitStatus(f, "remote description");
    }

    bool hasRemoteDescription() const override { return pc_->remote_description() != nullptr; }

    Status addIceCandidate(const api::IceCandidateInit& c) override {
        if (!core_->link_->alive) return Error("peer connection is closed");
        webrtc::SdpParseError err;
        std::unique_ptr<webrtc::IceCandidateInterface> cand(
            webrtc::CreateIceCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate, &err));
        if (!cand) return Error("candidate does not parse: " + err.description);
        // Shared with the callback, which may run after this method has returned, either on the
        // signaling thread or after a timeout.
        auto p = std::make_shared<std::promise<Status>>();
        auto f = p->get_future();
        pc_->AddIceCandidate(std::move(cand), [p](webrtc::RTCError e) {
            p->set_value(e.ok() ? Status{} : Status(stackError("candidate refused", e)));
        });
        // On the signaling thread (from a hook) the answer cannot come while we wait.
        if (core_->link_->signaling->IsCurrent()) return {};
        return awaitStatus(f, "candidate");
    }

    void close() override {
        auto& link = *core_->link_;
        // Only the caller that flips the flag closes the native connection. Flipping it first
        // stops new hooks, and the blocking call then waits for one already running.
        if (link.alive.exchange(false)) {
            pc_->Close();  // blocking call onto the signaling thread: running hooks have ended
        } else if (!link.signaling->IsCurrent()) {
            link.signaling->BlockingCall([] {});  // wait out a hook that another close() raced
        }
        // Runs on both paths. A hook often captures the connection it belongs to, and that cycle
        // would keep both alive until the hook is dropped.
        core_->clearHooks();
    }

private:
    Status usable() const {
        if (!core_->link_->alive) return Error("peer connection is closed");
        // Answers are delivered on the signaling thread. Waiting for one there would block its own
        // delivery until the 30-second limit ran out.
        if (core_->link_->signaling->IsCurrent())
            return Error("blocking WebRTC call made on the stack's own thread");
        return {};
    }

    // Only produces the text; the caller still has to pass the result to setLocalDescription() for
    // it to take effect.
    Result<api::SessionDescription> create(bool offer) {
        if (auto s = usable(); !s) return s.error();
        auto obs = rtc::make_ref_counted<CreateSdpObserver>();
        auto f = obs->future();
        webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
        if (offer)
            pc_->CreateOffer(obs.get(), options);
        else
            pc_->CreateAnswer(obs.get(), options);
        return awaitAnswer(f, offer ? "offer" : "answer");
    }

    // Shared with the release task in the destructor, which lets go of the native connection
    // before this observer.
    std::shared_ptr<PcCore> core_;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

class TgWebRtc : public api::WebRtc {
public:
    Result<std::shared_ptr<api::PeerConnection>> createPeerConnection(
        const std::vector<api::IceServer>& iceServers) override {
        // The first call here starts the threads and the factory; creating a TgWebRtc does not.
        Stack* s = theStack();
        if (!s->factory) return Error("WebRTC stack could not start");
        webrtc::PeerConnectionInterface::RTCConfiguration config;
        config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        for (const auto& is : iceServers) {
            webrtc::PeerConnectionInterface::IceServer server;
            server.urls = is.urls;
            server.username = is.username;
            server.password = is.credential;
            config.servers.push_back(std::move(server));
        }
        auto link = std::make_shared<Link>(s->signaling.get());
        auto core = std::make_shared<PcCore>(link);
        // Passes a raw observer pointer. On failure the local reference frees the core; on success
        // TgPeerConnection takes it over.
        webrtc::PeerConnectionDependencies deps(core.get());
        auto r = s->factory->CreatePeerConnectionOrError(config, std::move(deps));
        if (!r.ok()) return stackError("peer connection", r.error());
        return std::shared_ptr<api::PeerConnection>(
            std::make_shared<TgPeerConnection>(std::move(core), r.MoveValue()));
    }
};

}  // namespace

namespace oskelo {

// Every caller shares one instance, which is cheap because TgWebRtc has no state of its own.
std::shared_ptr<rtc::WebRtc> makeLibWebRtc() {
    static auto instance = std::make_shared<TgWebRtc>();
    return instance;
}

}  // namespace oskelo
