#include "core/signal_message.h"

namespace oskelo {

std::string encodeSignalMessage(const SignalMessage&) { return {}; }
Result<SignalMessage> decodeSignalMessage(std::string_view) { return Error("not implemented"); }
std::string encodeSessionDescription(const rtc::SessionDescription&) { return {}; }
Result<rtc::SessionDescription> decodeSessionDescription(std::string_view) { return Error("not implemented"); }
std::string encodeIceCandidate(const rtc::IceCandidateInit&) { return {}; }
Result<rtc::IceCandidateInit> decodeIceCandidate(std::string_view) { return Error("not implemented"); }
std::vector<rtc::IceServer> toRtcIceServers(const std::vector<IceServerDTO>&) { return {}; }

}  // namespace oskelo
