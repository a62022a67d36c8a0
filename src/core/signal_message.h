// Signaling messages exchanged with the signaling server, and the JSON forms of WebRTC payloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/webrtc.h"

namespace oskelo {

// Every field has a default so that designated initializers may name only the fields they set.
struct IceServerDTO {
    std::vector<std::string> URLs{};
    std::string Username{};
    std::string Credential{};
};

struct SignalMessage {
    std::string Type{};
    std::string Slug{};
    std::string Token{};
    std::string FileName{};
    std::int64_t FileSize = 0;
    std::vector<IceServerDTO> IceServers{};
    std::string Payload{};  // raw JSON text of the "payload" value; empty when absent or null
    std::string Error{};
};

// One compact JSON object in wire key order, empty fields left out, followed by "\n".
std::string encodeSignalMessage(const SignalMessage& m);
// Decodes a text or binary frame's bytes. Fails on non-object input or a wrongly typed known key.
Result<SignalMessage> decodeSignalMessage(std::string_view text);

// Session description payload {"type","sdp"}; type read case-insensitively, written lower case.
std::string encodeSessionDescription(const rtc::SessionDescription& d);
Result<rtc::SessionDescription> decodeSessionDescription(std::string_view json);

// ICE candidate payload {"candidate","sdpMid","sdpMLineIndex","usernameFragment":null}.
std::string encodeIceCandidate(const rtc::IceCandidateInit& c);
Result<rtc::IceCandidateInit> decodeIceCandidate(std::string_view json);

// IceServerDTO entries as the stack's ICE servers (credential kind: password).
std::vector<rtc::IceServer> toRtcIceServers(const std::vector<IceServerDTO>& dtos);

}  // namespace oskelo
