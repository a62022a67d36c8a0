// WebRTC facility: peer connections with one data channel, in the forms the logic needs.
// The implementation keeps every stack type out of this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace oskelo::rtc {

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;  // always a password credential
};

struct SessionDescription {
    std::string type;  // "offer", "pranswer", "answer" or "rollback"
    std::string sdp;
};

struct IceCandidateInit {
    std::string candidate;  // "candidate:..."
    std::string sdpMid;
    int sdpMLineIndex = 0;
};

enum class IceState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class ChannelState { Connecting, Open, Closing, Closed };

const char* iceStateName(IceState s);  // "new", "checking", ..., "disconnected", "failed", "closed"

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    // A send that the stack refuses (channel not open, message larger than the maximum both
    // sides negotiated) is an error. The stack queues what it cannot send yet without a limit of
    // its own: callers keep the buffered amount in check.
    virtual Status sendBinary(const std::uint8_t* data, std::size_t size) = 0;
    virtual Status sendText(std::string_view text) = 0;
    virtual std::uint64_t bufferedAmount() const = 0;
    virtual void setBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
    // Called on the stack's thread when the buffered amount falls to the threshold. Must not block.
    virtual void onBufferedAmountLow(std::function<void()> hook) = 0;
    virtual void onOpen(std::function<void()> hook) = 0;
    virtual void onMessage(std::function<void(bool binary, std::string_view data)> hook) = 0;
    // Called once the channel has closed, by the remote side or with its connection; not after
    // close() of this side.
    virtual void onClose(std::function<void()> hook) = 0;
    // Not Open once the channel or its peer connection has failed or closed.
    virtual ChannelState state() const = 0;
    virtual void close() = 0;
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) = 0;
    // nullopt marks the end of gathering.
    virtual void onLocalCandidate(std::function<void(std::optional<IceCandidateInit>)> hook) = 0;
    virtual void onIceStateChange(std::function<void(IceState)> hook) = 0;
    virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> hook) = 0;
    // These block the calling thread until the stack has answered; never call them from a hook.
    virtual Result<SessionDescription> createOffer() = 0;
    virtual Result<SessionDescription> createAnswer() = 0;
    virtual Status setLocalDescription(const SessionDescription& d) = 0;
    virtual Status setRemoteDescription(const SessionDescription& d) = 0;
    virtual bool hasRemoteDescription() const = 0;
    virtual Status addIceCandidate(const IceCandidateInit& c) = 0;
    virtual void close() = 0;  // idempotent; hooks are not called after it returns
};

class WebRtc {
public:
    virtual ~WebRtc() = default;
    virtual Result<std::shared_ptr<PeerConnection>> createPeerConnection(
        const std::vector<IceServer>& iceServers) = 0;
};

}  // namespace oskelo::rtc
