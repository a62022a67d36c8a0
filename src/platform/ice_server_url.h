// STUN and TURN server URLs as browsers take them in RTCIceServer.urls:
//   stun:HOST[:PORT]   turn:HOST[:PORT][?transport=udp|tcp]   turns:HOST[:PORT][?transport=tcp]
// HOST is a name, an IPv4 address or an IPv6 literal in brackets; the default port is 3478
// (5349 for turns:); schemes in any letter case. User and password may also stand in the URL
// (turn:USER:PASS@HOST), as the WebRTC stack has always taken them. Stateless: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace oskelo::rtc {

struct IceServerUrl {
    enum class Kind { Stun, Turn };
    enum class Transport { Udp, Tcp, Tls };  // Tls: turns:
    Kind kind = Kind::Stun;
    Transport transport = Transport::Udp;
    std::string host;  // an IPv6 literal without its brackets
    std::uint16_t port = 0;
    std::string username, password;  // from the URL, decoded; empty when it has none
};

// The URL's parts, or why it cannot be used (stuns: and DTLS TURN are not supported).
Result<IceServerUrl> parseIceServerUrl(std::string_view url);

}  // namespace oskelo::rtc
