// A scripted WebRTC facility, for faults the real stack cannot be made to show on demand
// (a peer connection or data channel that cannot be made, a refused description). Hooks are
// kept so that a test can fire them itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hook_slot.h"
#include "platform/webrtc.h"

namespace oskelo::test {

// Runs no network: FakeWebRtc makes FakePeerConnection objects, which make FakeDataChannel
// objects, and each maker keeps a shared pointer to the concrete fake it returns, so a test can
// script and inspect the very object its caller holds. Calls store their arguments or return an
// error the test has set. Events reach the caller when the test fires a stored hook. Each class
// guards its recorded data with its own mutex m, and scripted errors must be set before the call
// they are to affect.
class FakeDataChannel : public rtc::DataChannel {
public:
    explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    Status sendBinary(const std::uint8_t* data, std::size_t size) override {
        return record(true, std::string(reinterpret_cast<const char*>(data), size));
    }
    Status sendText(std::string_view text) override { return record(false, std::string(text)); }
    std::uint64_t bufferedAmount() const override { return buffered; }
    void setBufferedAmountLowThreshold(std::uint64_t bytes) override { threshold = bytes; }
    void onBufferedAmountLow(std::function<void()> hook) override { lowHook.set(std::move(hook)); }
    void onOpen(std::function<void()> hook) override { openHook.set(std::move(hook)); }
    void onMessage(std::function<void(bool, std::string_view)> hook) override { messageHook.set(std::move(hook)); }
    void onClose(std::function<void()> hook) override { closeHook.set(std::move(hook)); }
    rtc::ChannelState state() const override { return channelState; }
    // Later sends fail in record() with "channel not open"; what was accepted before stays
    // readable through sent().
    void close() override { channelState = rtc::ChannelState::Closed; }

    // Test side.
    void fireOpen() { openHook.call(); }
    void fireMessage(bool binary, std::string_view data) { messageHook.call(binary, data); }
    // Returns a copy taken under the lock, so a test can look while another thread sends. The bool
    // is true for binary, false for text.
    std::vector<std::pair<bool, std::string>> sent() const {
        std::lock_guard lk(m);
        return sent_;
    }

    std::atomic<std::uint64_t> buffered{0};
    std::atomic<std::uint64_t> threshold{0};
    // Starts open, so sends are accepted without fireOpen(), which calls the hook and leaves this
    // state alone.
    std::atomic<rtc::ChannelState> channelState{rtc::ChannelState::Open};
    std::atomic<int> refuseSendsAfter{-1};  // -1: never refuse; n: the sends after the n-th fail
    std::atomic<bool> bufferGrowsOnSend{false};  // each accepted send adds its size to `buffered`

private:
    Status record(bool binary, std::string data) {
        std::lock_guard lk(m);
        if (channelState != rtc::ChannelState::Open) return Error("channel not open");
        // sent_ holds accepted sends only. With refuseSendsAfter at 2, two sends are kept, the
        // third finds size 2 and fails, and so does each one after it; 0 refuses the first.
        if (refuseSendsAfter >= 0 && static_cast<int>(sent_.size()) >= refuseSendsAfter)
            return Error("send refused");
        // Must come before the move below, which leaves data with an unspecified size. Nothing
        // here drains the count: sends of 1000 and 500 bytes leave 1500 until the test lowers it.
        if (bufferGrowsOnSend) buffered += data.size();
        sent_.emplace_back(binary, std::move(data));
        return {};
    }

    mutable std::mutex m;
    std::string label_;
    HookSlot<void()> lowHook, openHook, closeHook;
    HookSlot<void(bool, std::string_view)> messageHook;
    std::vector<std::pair<bool, std::string>> sent_;
};

class FakePeerConnection : public rtc::PeerConnection {
public:
    Result<std::shared_ptr<rtc::DataChannel>> createDataChannel(const std::string& label) override {
        if (channelError) return Error(*channelError);
        auto ch = std::make_shared<FakeDataChannel>(label);
        std::lock_guard lk(m);
        channels.push_back(ch);
        return std::shared_ptr<rtc::DataChannel>(ch);
    }
    void onLocalCandidate(std::function<void(std::optional<rtc::IceCandidateInit>)> hook) override {
        candidateHook.set(std::move(hook));
    }
    void onIceStateChange(std::function<void(rtc::IceState)> hook) override { iceHook.set(std::move(hook)); }
    void onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> hook) override {
        channelHook.set(std::move(hook));
    }
    Result<rtc::SessionDescription> createOffer() override {
        if (offerError) return Error(*offerError);
        return rtc::SessionDescription{"offer", "v=0\r\n"};
    }
    Result<rtc::SessionDescription> createAnswer() override {
        if (answerError) return Error(*answerError);
        return rtc::SessionDescription{"answer", "v=0\r\n"};
    }
    Status setLocalDescription(const rtc::SessionDescription& d) override {
        if (localError) return Error(*localError);
        {
            std::lock_guard lk(m);
            local = d;
        }
        // Called after m is released, because the callback may use methods such as
        // addIceCandidate() that lock m again, and a std::mutex cannot be locked twice by one
        // thread. The description is already stored by then.
        if (onLocalSet) onLocalSet(*this);  // where gathering would start
        return {};
    }
    Status setRemoteDescription(const rtc::SessionDescription& d) override {
        if (remoteError) return Error(*remoteError);
        std::lock_guard lk(m);
        remote = d;
        return {};
    }
    bool hasRemoteDescription() const override {
        std::lock_guard lk(m);
        return remote.has_value();
    }
    Status addIceCandidate(const rtc::IceCandidateInit& c) override {
        std::lock_guard lk(m);
        // A candidate that comes before the remote description is refused and not kept, so the
        // caller has to add it again later.
        if (!remote) return Error("no remote description");
        candidates.push_back(c);
        return {};
    }
    void close() override { ++closes; }

    // While one is set, the matching call fails with that text and stores nothing. They are read
    // without m, so set them before other threads use the connection, for instance in
    // FakeWebRtc::prepare.
    std::optional<std::string> channelError, offerError, answerError, localError, remoteError;
    std::function<void(FakePeerConnection&)> onLocalSet;
    // Counts every call, so closing twice shows as 2.
    std::atomic<int> closes{0};
    mutable std::mutex m;
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    std::optional<rtc::SessionDescription> local, remote;
    std::vector<rtc::IceCandidateInit> candidates;
    HookSlot<void(std::optional<rtc::IceCandidateInit>)> candidateHook;
    HookSlot<void(rtc::IceState)> iceHook;
    HookSlot<void(std::shared_ptr<rtc::DataChannel>)> channelHook;
};

class FakeWebRtc : public rtc::WebRtc {
public:
    Result<std::shared_ptr<rtc::PeerConnection>> createPeerConnection(
        const std::vector<rtc::IceServer>& iceServers) override {
        std::lock_guard lk(m);
        // Stored before the error check, so a test can see the servers even of a failed attempt.
        lastIceServers = iceServers;
        if (connectionError) return Error(*connectionError);
        auto pc = std::make_shared<FakePeerConnection>();
        // Runs before the connection is listed or returned, so its script is in place before the
        // first use. m is held here: the callback must not lock it or create another connection.
        if (prepare) prepare(*pc);
        made.push_back(pc);
        return std::shared_ptr<rtc::PeerConnection>(pc);
    }

    std::mutex m;
    std::optional<std::string> connectionError;
    std::function<void(FakePeerConnection&)> prepare;  // scripts each new connection
    // Successful connections in order of creation; hold m to read them while other threads may
    // still create more.
    std::vector<std::shared_ptr<FakePeerConnection>> made;
    std::vector<rtc::IceServer> lastIceServers;
};

}  // namespace oskelo::test
