// Packet size of one peer connection, from the candidate pair ICE selected. A larger packet
// than the conservative default is taken only where the path is known to carry it: loopback or
// the same host, or host to host on one private or link-local subnet, never beyond what the
// local link carries. Anything else (a relay, a reflexive address, a routed path) keeps the
// default, since the open internet often drops larger packets without a word.
//
// The far end must take the packet as well: browsers drop DTLS packets much above Ethernet's
// size unread. Agents say in their session descriptions how large a packet they take (the
// session attribute below); a peer that does not say gets at most Ethernet's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/network_links.h"

namespace oskelo::rtc {

// The largest packet taken on loopback or the same host: the SCTP packet inside must fit one
// DTLS record (16 KiB) with the SCTP, DTLS, UDP and IP headers around it.
constexpr std::size_t kLoopbackPathMtu = 16384;
// The largest packet taken between two hosts of one subnet: Ethernet's, which both ends carry
// even when one of them has jumbo frames.
constexpr std::size_t kLanPathMtu = 1500;

// Session-level SDP attribute with the largest packet this side takes, e.g.
// "a=oskelo-max-packet:16384"; other peers ignore it as an unknown attribute.
constexpr const char* kMaxPacketAttribute = "oskelo-max-packet";

// `sdp` with the attribute added before its first media section.
std::string withMaxPacket(const std::string& sdp, std::size_t largest);
// The largest packet a remote description says its side takes, or 0 if it does not say.
std::size_t maxPacketOf(const std::string& sdp);

struct PathEnd {
    bool host = false;   // a host candidate (or, for the remote end, a peer-reflexive one seen directly)
    std::string address; // numeric
};

// The packet size for the path, or nothing for the default. `link` is the local link holding
// the local address, if any; `remoteLargest` what the remote said it takes (0: nothing).
std::optional<std::size_t> choosePathMtu(const PathEnd& local, const PathEnd& remote,
                                         const std::optional<LocalLink>& link, std::size_t remoteLargest,
                                         std::size_t defaultMtu);

}  // namespace oskelo::rtc
