// WebRTC facility on libdatachannel (usrsctp for SCTP, libjuice for ICE, OpenSSL for DTLS): thin
// wrappers for peer connections with data channels.
//
// Threads: the stack calls back from its own thread pool, several threads at once. Every hook of
// a peer connection and of its channels runs through that connection's HookGate, so that close()
// can wait out the hooks still running and no hook starts after it has returned.
//
// States: the logic watches one state, the ICE state. The stack reports the ICE agent's states
// under the same names and, apart from them, the state of the DTLS and SCTP transports on top;
// when those are lost or fail (the remote side closed or vanished, the handshake failed) the ICE
// hook hears "disconnected" or "failed" as well, since the ICE agent itself notices a vanished
// peer only when its consent checks time out, and a closed peer not at all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rtc/rtc.hpp>

#include "base/ascii_case.h"
#include "base/hook_slot.h"
#include "platform/host_facilities.h"
#include "platform/ice_server_url.h"
#include "platform/network_links.h"
#include "platform/path_mtu.h"
#include "platform/webrtc.h"
#include "platform/webrtc_hook_gate.h"

namespace {

namespace api = oskelo::rtc;
using oskelo::rtc::HookGate;
using oskelo::HookSlot;
using oskelo::Error;
using oskelo::Result;
using oskelo::Status;
using NativeState = ::rtc::PeerConnection::State;
using NativeIceState = ::rtc::PeerConnection::IceState;

// Test-only: a loopback-only network namespace has no other interface, and the ICE agent lists
// no loopback address unless it is bound to one.
constexpr const char* kLoopbackBindAddress = "127.0.0.1";

// SCTP of every connection of this agent: the model-based congestion control of our usrsctp
// (third_party/README.md), which random loss does not hold to the Reno rate (sender-side: the
// other end needs nothing), and buffers for long paths. The receive window of 8 MiB is 40 MB/s
// over a 200 ms round trip; the send buffer holds what is in flight and what waits, and the
// agent's sending keeps it full, so it is the memory a transfer takes: 4 MiB is 40 MB/s over
// 100 ms.
constexpr unsigned kSctpModelCongestionControl = 4;
constexpr std::size_t kSctpReceiveWindowBytes = 8 * 1024 * 1024;
constexpr std::size_t kSctpSendBufferBytes = 4 * 1024 * 1024;

// Longest wait at exit for the stack's threads to finish what the closed connections left.
constexpr auto kExitDrainLimit = std::chrono::seconds(2);

bool envIsOne(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
}

// Test-only: the packet size OSKELO_TEST_PATH_MTU forces on every connection, or 0.
std::size_t testPathMtu() {
    const char* v = std::getenv("OSKELO_TEST_PATH_MTU");
    if (!v) return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end == v || *end != '\0' || n < RTC_DEFAULT_MTU || n > api::kLoopbackPathMtu) return 0;
    return static_cast<std::size_t>(n);
}

// The packet size of a connection, from the candidate pair ICE selected (see path_mtu.h).
std::optional<std::size_t> pathMtuOf(const ::rtc::Candidate& local, const ::rtc::Candidate& remote,
                                     std::size_t remoteLargest) {
    using Type = ::rtc::Candidate::Type;
    auto la = local.address();
    auto ra = remote.address();
    if (!la || !ra) return std::nullopt;
    api::PathEnd l{local.type() == Type::Host, *la};
    api::PathEnd r{remote.type() == Type::Host || remote.type() == Type::PeerReflexive, *ra};
    return api::choosePathMtu(l, r, oskelo::linkHolding(*la), remoteLargest, RTC_DEFAULT_MTU);
}

class LdcPeerConnection;

// Every peer connection not yet released, for the exit handler. Made once and never destroyed.
struct LiveConnections {
    std::mutex m;
    std::vector<std::weak_ptr<LdcPeerConnection>> all;
};
LiveConnections& liveConnections() {
    static auto* live = new LiveConnections;
    return *live;
}

void closeAllAtExit();

// Starts the stack's process-wide parts once: its log (off unless asked for), its threads, and
// an exit handler. The stack's threads go on working (certificates, transports being torn down)
// after the last connection is released; OpenSSL is cleaned up by its own exit handler, so
// ours, registered later and so run earlier, closes what is left and waits for those threads.
void startStack() {
    static const bool started = [] {
        // The agent's stderr carries its own log lines only.
        if (envIsOne("OSKELO_WEBRTC_LOG")) ::rtc::InitLogger(::rtc::LogLevel::Warning);
        ::rtc::SctpSettings sctp;
        sctp.recvBufferSize = kSctpReceiveWindowBytes;
        sctp.sendBufferSize = kSctpSendBufferBytes;
        sctp.congestionControlModule = kSctpModelCongestionControl;
        ::rtc::SetSctpSettings(std::move(sctp));
        ::rtc::Preload();
        std::atexit(closeAllAtExit);
        return true;
    }();
    (void)started;
}

// What a peer connection shares with its channels and the stack's callbacks.
struct Link {
    HookGate gate;
    std::atomic<NativeState> state{NativeState::New};
    // The largest packet the remote side says it takes (0 until its description says so).
    std::atomic<std::size_t> remoteLargestPacket{0};
};

api::IceState toIceState(NativeIceState s) {
    switch (s) {
        case NativeIceState::New: return api::IceState::New;
        case NativeIceState::Checking: return api::IceState::Checking;
        case NativeIceState::Connected: return api::IceState::Connected;
        case NativeIceState::Completed: return api::IceState::Completed;
        case NativeIceState::Disconnected: return api::IceState::Disconnected;
        case NativeIceState::Failed: return api::IceState::Failed;
        case NativeIceState::Closed: return api::IceState::Closed;
    }
    return api::IceState::Closed;
}

Error stackError(const std::string& what, const std::exception& e) {
    std::string m = e.what();
    return Error(m.empty() ? what : what + ": " + m);
}

// --- data channel ---

// One native channel and the hooks of its wrapper; the stack's callbacks hold it weakly.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
public:
    ChannelCore(std::shared_ptr<Link> link, std::shared_ptr<::rtc::DataChannel> dc)
        : link_(std::move(link)), dc_(std::move(dc)) {}

    // Before anything of the channel can reach the wrappers' hooks.
    void attach() {
        std::weak_ptr<ChannelCore> weak = weak_from_this();
        dc_->onOpen([weak] {
            if (auto c = weak.lock()) {
                c->opened_ = true;
                c->fireOpen();
            }
        });
        dc_->onMessage(
            [weak](::rtc::binary data) {
                if (auto c = weak.lock())
                    c->deliver(true, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            },
            [weak](std::string text) {
                if (auto c = weak.lock()) c->deliver(false, text);
            });
        dc_->onBufferedAmountLow([weak] {
            if (auto c = weak.lock()) c->run([&] { c->low_.call(); });
        });
        dc_->onClosed([weak] {
            if (auto c = weak.lock()) c->run([&] { c->close_.call(); });
        });
        if (dc_->isOpen()) opened_ = true;
    }

    void fireOpen() {
        if (!opened_ || !live()) return;
        auto h = open_.get();
        if (!h || fired_.exchange(true)) return;
        run([&] { (*h)(); });
    }

    void deliver(bool binary, std::string_view data) {
        run([&] { message_.call(binary, data); });
    }

    template <class F>
    void run(F&& f) {
        if (closed_) return;
        link_->gate.run([&] {
            if (!closed_) f();
        });
    }

    void clearHooks() {
        open_.set(nullptr);
        message_.set(nullptr);
        low_.set(nullptr);
        close_.set(nullptr);
    }

    bool live() const { return !closed_ && link_->gate.open(); }

    std::shared_ptr<Link> link_;
    std::shared_ptr<::rtc::DataChannel> dc_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> fired_{false};
    std::atomic<bool> closed_{false};
    HookSlot<void()> open_;
    HookSlot<void(bool, std::string_view)> message_;
    HookSlot<void()> low_;
    HookSlot<void()> close_;
};

class LdcDataChannel : public api::DataChannel {
public:
    explicit LdcDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

    ~LdcDataChannel() override { core_->clearHooks(); }

    std::string label() const override { return core_->dc_->label(); }

    Status sendBinary(const std::uint8_t* data, std::size_t size) override {
        return send(size, [&] { return core_->dc_->send(reinterpret_cast<const std::byte*>(data), size); });
    }

    Status sendText(std::string_view text) override {
        return send(text.size(), [&] { return core_->dc_->send(std::string(text)); });
    }

    std::uint64_t bufferedAmount() const override { return core_->dc_->bufferedAmount(); }

    void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
        core_->dc_->setBufferedAmountLowThreshold(static_cast<std::size_t>(bytes));
    }

    void onBufferedAmountLow(std::function<void()> hook) override { core_->low_.set(std::move(hook)); }

    void onOpen(std::function<void()> hook) override {
        core_->open_.set(std::move(hook));
        if (!core_->opened_) return;
        // Already open: from inside a hook (the usual case, the channel hook) the open hook
        // runs once that hook has returned, as it would on the stack's next event.
        std::weak_ptr<ChannelCore> weak = core_;
        auto fire = [weak] {
            if (auto c = weak.lock()) c->fireOpen();
        };
        if (!HookGate::afterCurrentHook(fire)) fire();
    }

    void onMessage(std::function<void(bool, std::string_view)> hook) override {
        core_->message_.set(std::move(hook));
    }

    void onClose(std::function<void()> hook) override { core_->close_.set(std::move(hook)); }

    api::ChannelState state() const override {
        if (!core_->live()) return api::ChannelState::Closed;
        NativeState pc = core_->link_->state.load();
        if (pc == NativeState::Failed || pc == NativeState::Closed) return api::ChannelState::Closed;
        if (core_->dc_->isClosed()) return api::ChannelState::Closed;
        if (core_->dc_->isOpen()) return api::ChannelState::Open;
        return api::ChannelState::Connecting;
    }

    void close() override {
        if (core_->closed_.exchange(true)) return;
        try {
            core_->dc_->close();
        } catch (const std::exception&) {
            // Already gone with its connection.
        }
        core_->clearHooks();
    }

private:
    template <class F>
    Status send(std::size_t size, F&& doSend) {
        if (state() != api::ChannelState::Open) return Error("data channel is not open");
        // The stack queues whatever the channel cannot take yet; its only limit is the largest
        // message both sides agreed on.
        std::size_t limit = core_->dc_->maxMessageSize();
        if (size > limit)
            return Error("message of " + std::to_string(size) + " bytes is above the channel's limit of " +
                         std::to_string(limit) + " bytes");
        try {
            (void)doSend();  // false only means queued
        } catch (const std::exception& e) {
            return stackError("data channel refused the message", e);
        }
        return {};
    }

    std::shared_ptr<ChannelCore> core_;
};

// --- peer connection ---

class PcCore : public std::enable_shared_from_this<PcCore> {
public:
    PcCore() : link_(std::make_shared<Link>()) {}

    void attach(::rtc::PeerConnection& pc) {
        std::weak_ptr<PcCore> weak = weak_from_this();
        pc.onLocalCandidate([weak](::rtc::Candidate c) {
            auto self = weak.lock();
            if (!self) return;
            api::IceCandidateInit init;
            init.candidate = c.candidate();
            init.sdpMid = c.mid();
            init.sdpMLineIndex = 0;  // the one m-line, the data channels' "application"
            self->link_->gate.run([&] { self->candidate_.call(std::optional<api::IceCandidateInit>(init)); });
        });
        pc.onGatheringStateChange([weak](::rtc::PeerConnection::GatheringState s) {
            auto self = weak.lock();
            if (!self || s != ::rtc::PeerConnection::GatheringState::Complete) return;
            self->link_->gate.run([&] { self->candidate_.call(std::optional<api::IceCandidateInit>()); });
        });
        pc.onIceStateChange([weak](NativeIceState s) {
            if (auto self = weak.lock()) self->report(toIceState(s));
        });
        pc.onStateChange([weak](NativeState s) {
            auto self = weak.lock();
            if (!self) return;
            self->link_->state = s;
            if (s == NativeState::Disconnected) self->report(api::IceState::Disconnected);
            if (s == NativeState::Failed) self->report(api::IceState::Failed);
        });
        pc.onDataChannel([weak](std::shared_ptr<::rtc::DataChannel> dc) {
            auto self = weak.lock();
            if (!self) return;
            auto core = self->wrap(std::move(dc));
            auto wrapper = std::make_shared<LdcDataChannel>(core);
            self->link_->gate.run([&] { self->channel_.call(std::shared_ptr<api::DataChannel>(wrapper)); });
        });
    }

    std::shared_ptr<ChannelCore> wrap(std::shared_ptr<::rtc::DataChannel> dc) {
        auto core = std::make_shared<ChannelCore>(link_, std::move(dc));
        core->attach();
        std::lock_guard lk(m_);
        std::erase_if(channels_, [](const std::weak_ptr<ChannelCore>& w) { return w.expired(); });
        channels_.push_back(core);
        return core;
    }

    // Both the ICE agent and the transports above it report here; a state is told once in a row.
    void report(api::IceState s) {
        if (last_.exchange(s) == s) return;
        link_->gate.run([&] { ice_.call(s); });
    }

    // Drops every hook of the connection and its channels (and so the references they hold).
    void clearHooks() {
        candidate_.set(nullptr);
        ice_.set(nullptr);
        channel_.set(nullptr);
        std::vector<std::weak_ptr<ChannelCore>> chans;
        {
            std::lock_guard lk(m_);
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
    std::atomic<api::IceState> last_{api::IceState::New};
    std::mutex m_;
    std::vector<std::weak_ptr<ChannelCore>> channels_;
};

Result<::rtc::Description::Type> descriptionType(const std::string& type) {
    std::string t = oskelo::toLowerAscii(type);
    if (t == "offer") return ::rtc::Description::Type::Offer;
    if (t == "answer") return ::rtc::Description::Type::Answer;
    if (t == "pranswer") return ::rtc::Description::Type::Pranswer;
    if (t == "rollback") return ::rtc::Description::Type::Rollback;
    return Error("unknown session description type: " + type);
}

class LdcPeerConnection : public api::PeerConnection {
public:
    LdcPeerConnection(std::shared_ptr<PcCore> core, std::shared_ptr<::rtc::PeerConnection> pc)
        : core_(std::move(core)), pc_(std::move(pc)) {}

    // The last reference gone: closing flushes what the channels still hold, then ends the
    // association, but the stack's own destructor would cut that short. So a connected
    // connection keeps itself through its state hook until it has closed, when the stack drops
    // its hooks (and so that reference) by itself.
    ~LdcPeerConnection() override {
        close();
        if (pc_->state() != NativeState::Connected) return;
        std::shared_ptr<::rtc::PeerConnection> self = pc_;
        pc_->onStateChange([self](NativeState) {});
        // Closed meanwhile: the stack may have dropped its hooks before this one was set.
        const NativeState now = pc_->state();
        if (now == NativeState::Closed || now == NativeState::Failed) pc_->onStateChange(nullptr);
    }

    Result<std::shared_ptr<api::DataChannel>> createDataChannel(const std::string& label) override {
        if (!live()) return Error("peer connection is closed");
        try {
            auto dc = pc_->createDataChannel(label);  // ordered, reliable, negotiated in-band
            return std::shared_ptr<api::DataChannel>(std::make_shared<LdcDataChannel>(core_->wrap(std::move(dc))));
        } catch (const std::exception& e) {
            return stackError("data channel", e);
        }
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

    // The stack makes its local description itself and cannot take one written elsewhere, so
    // creating the offer or answer sets it as well; setLocalDescription then confirms the type
    // and starts gathering, which is where the logic expects gathering to start.
    Result<api::SessionDescription> createOffer() override { return create(::rtc::Description::Type::Offer); }
    Result<api::SessionDescription> createAnswer() override { return create(::rtc::Description::Type::Answer); }

    Status setLocalDescription(const api::SessionDescription& d) override {
        if (!live()) return Error("peer connection is closed");
        auto type = descriptionType(d.type);
        if (!type) return type.error();
        try {
            auto local = pc_->localDescription();
            if (!local || local->type() != *type) pc_->setLocalDescription(*type);
            if (*type != ::rtc::Description::Type::Rollback) pc_->gatherLocalCandidates();
        } catch (const std::exception& e) {
            return stackError("local description refused", e);
        }
        return {};
    }

    Status setRemoteDescription(const api::SessionDescription& d) override {
        if (!live()) return Error("peer connection is closed");
        auto type = descriptionType(d.type);
        if (!type) return type.error();
        try {
            // Before the stack can connect: it chooses the packet size as soon as ICE has.
            core_->link_->remoteLargestPacket = api::maxPacketOf(d.sdp);
            pc_->setRemoteDescription(::rtc::Description(d.sdp, *type));
        } catch (const std::exception& e) {
            return stackError("remote description refused", e);
        }
        return {};
    }

    bool hasRemoteDescription() const override {
        try {
            return pc_->remoteDescription().has_value();
        } catch (const std::exception&) {
            return false;
        }
    }

    Status addIceCandidate(const api::IceCandidateInit& c) override {
        if (!live()) return Error("peer connection is closed");
        if (c.candidate.empty()) return Error("candidate is empty");
        if (!hasRemoteDescription()) return Error("candidate refused: no remote description yet");
        try {
            pc_->addRemoteCandidate(::rtc::Candidate(c.candidate, c.sdpMid));
        } catch (const std::exception& e) {
            return stackError("candidate refused", e);
        }
        return {};
    }

    void close() override {
        // First the hooks: none starts from here on, and the running ones end before close()
        // returns (except the hook that called it, if one did). Then the stack's connection.
        core_->link_->gate.shut();
        if (!closed_.exchange(true)) {
            try {
                pc_->close();
            } catch (const std::exception&) {
                // Closing never fails in a way the caller could act on.
            }
        }
        core_->clearHooks();
    }

private:
    bool live() const { return !closed_ && core_->link_->gate.open(); }

    Result<api::SessionDescription> create(::rtc::Description::Type type) {
        if (!live()) return Error("peer connection is closed");
        const char* what = type == ::rtc::Description::Type::Offer ? "offer" : "answer";
        try {
            pc_->setLocalDescription(type);
            auto local = pc_->localDescription();
            if (!local || local->type() != type) return Error(std::string(what) + ": not possible now");
            return api::SessionDescription{local->typeString(),
                                           api::withMaxPacket(std::string(*local), api::kLoopbackPathMtu)};
        } catch (const std::exception& e) {
            return stackError(what, e);
        }
    }

    std::shared_ptr<PcCore> core_;
    std::shared_ptr<::rtc::PeerConnection> pc_;
    std::atomic<bool> closed_{false};
};

void closeAllAtExit() {
    std::vector<std::shared_ptr<LdcPeerConnection>> left;
    {
        auto& live = liveConnections();
        std::lock_guard lk(live.m);
        for (auto& w : live.all)
            if (auto p = w.lock()) left.push_back(std::move(p));
        live.all.clear();
    }
    for (auto& p : left) p->close();
    left.clear();
    (void)::rtc::Cleanup().wait_for(kExitDrainLimit);
}

// Every usable URL of the list as the stack's server; each one that is not usable is left out
// with one line on stderr, so that the others still serve the connection.
std::vector<::rtc::IceServer> toNativeIceServers(const std::vector<api::IceServer>& iceServers) {
    using Url = api::IceServerUrl;
    std::vector<::rtc::IceServer> out;
    for (const auto& is : iceServers) {
        for (const auto& url : is.urls) {
            auto parsed = api::parseIceServerUrl(url);
            if (!parsed) {
                std::fprintf(stderr, "oskelo-agent: ICE server skipped: %s\n", parsed.error().text.c_str());
                std::fflush(stderr);
                continue;
            }
            const Url& u = *parsed;
            ::rtc::IceServer server(u.host, u.port);
            if (u.kind == Url::Kind::Turn) {
                server.type = ::rtc::IceServer::Type::Turn;
                server.relayType = u.transport == Url::Transport::Tls   ? ::rtc::IceServer::RelayType::TurnTls
                                   : u.transport == Url::Transport::Tcp ? ::rtc::IceServer::RelayType::TurnTcp
                                                                        : ::rtc::IceServer::RelayType::TurnUdp;
                server.username = is.username.empty() ? u.username : is.username;
                server.password = is.credential.empty() ? u.password : is.credential;
            }
            out.push_back(std::move(server));
        }
    }
    return out;
}

class LdcWebRtc : public api::WebRtc {
public:
    Result<std::shared_ptr<api::PeerConnection>> createPeerConnection(
        const std::vector<api::IceServer>& iceServers) override {
        startStack();
        ::rtc::Configuration config;
        // The logic drives negotiation and gathering itself.
        config.disableAutoNegotiation = true;
        config.disableAutoGathering = true;
        if (envIsOne("OSKELO_TEST_ALLOW_LOOPBACK")) config.bindAddress = kLoopbackBindAddress;
        config.iceServers = toNativeIceServers(iceServers);
        try {
            auto core = std::make_shared<PcCore>();
            // Test-only: OSKELO_TEST_DEFAULT_MTU=1 keeps the default packet size, which a loopback
            // path would otherwise raise; OSKELO_TEST_PATH_MTU=<bytes> takes that size on any path
            // (1500 measures the host-to-host size on loopback).
            if (auto forced = testPathMtu()) {
                config.pathMtu = [forced](const ::rtc::Candidate&, const ::rtc::Candidate&) {
                    return std::optional<std::size_t>(forced);
                };
            } else if (!envIsOne("OSKELO_TEST_DEFAULT_MTU")) {
                std::weak_ptr<Link> link = core->link_;
                config.pathMtu = [link](const ::rtc::Candidate& local, const ::rtc::Candidate& remote) {
                    auto l = link.lock();
                    return pathMtuOf(local, remote, l ? l->remoteLargestPacket.load() : 0);
                };
            }
            auto pc = std::make_shared<::rtc::PeerConnection>(std::move(config));
            core->attach(*pc);
            auto wrapper = std::make_shared<LdcPeerConnection>(std::move(core), std::move(pc));
            auto& live = liveConnections();
            std::lock_guard lk(live.m);
            std::erase_if(live.all, [](const std::weak_ptr<LdcPeerConnection>& w) { return w.expired(); });
            live.all.push_back(wrapper);
            return std::shared_ptr<api::PeerConnection>(std::move(wrapper));
        } catch (const std::exception& e) {
            return stackError("peer connection", e);
        }
    }
};

}  // namespace

namespace oskelo {

std::shared_ptr<rtc::WebRtc> makeLibWebRtc() {
    static auto instance = std::make_shared<LdcWebRtc>();
    return instance;
}

}  // namespace oskelo
