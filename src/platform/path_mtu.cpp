/*
 * Settles whether a connection may use packets above the default size, working only on values
 * handed in, with no state or system calls. withMaxPacket writes one side's limit into its
 * description and maxPacketOf reads it from the other side's. choosePathMtu then takes that limit,
 * compares the two addresses with the helpers and answers nothing whenever a check fails.
 */
#include "platform/path_mtu.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace oskelo::rtc {

namespace {

namespace ip = boost::asio::ip;

bool isPrivateOrLinkLocal(const ip::address& a) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        // Masking with 0xf0 covers 172.16 to 172.31: 20 becomes 16 and matches, 32 stays 32 and
        // does not.
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    }
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return false;
    auto b = v6.to_bytes();
    // Dropping the lowest bit lets both fc and fd first bytes match.
    return (b[0] & 0xfe) == 0xfc || v6.is_link_local();
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& x, const std::array<unsigned char, N>& y, int bits) {
    // A length of zero or beyond the address matches nothing, which also keeps the index below N.
    if (bits <= 0 || bits > static_cast<int>(N * 8)) return false;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
}

bool sameSubnet(const ip::address& a, const ip::address& b, int prefixLength) {
    if (a.is_v4() && b.is_v4()) return samePrefix(a.to_v4().to_bytes(), b.to_v4().to_bytes(), prefixLength);
    if (a.is_v6() && b.is_v6()) {
        // Link-local addresses of different interfaces are on different links.
        if (a.to_v6().scope_id() != b.to_v6().scope_id() && b.to_v6().scope_id() != 0) return false;
        return samePrefix(a.to_v6().to_bytes(), b.to_v6().to_bytes(), prefixLength);
    }
    return false;
}

}  // namespace

std::string withMaxPacket(const std::string& sdp, std::size_t largest) {
    std::string line = std::string("a=") + kMaxPacketAttribute + ":" + std::to_string(largest) + "\r\n";
    auto at = sdp.find("\nm=");
    if (at == std::string::npos) {
        // With no media section the line goes last, after a line break if the text lacks one.
        if (sdp.empty() || sdp.back() == '\n') return sdp + line;
        return sdp + "\r\n" + line;
    }
    std::string out = sdp;
    // The match starts at the newline before "m=", so one past it is the start of that line.
    out.insert(at + 1, line);
    return out;
}

// The first line with the key decides: if its value is malformed the answer is 0, and later lines
// are not tried.
std::size_t maxPacketOf(const std::string& sdp) {
    const std::string key = std::string("a=") + kMaxPacketAttribute + ":";
    std::size_t end = sdp.find("\nm=");  // session level: before the first media section
    if (end == std::string::npos) end = sdp.size();
    for (std::size_t pos = 0; pos < end && pos < sdp.size();) {
        std::size_t next = sdp.find('\n', pos);
        if (next == std::string::npos) next = sdp.size();
        std::string_view l(sdp.data() + pos, next - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.substr(0, key.size()) == key) {
            std::size_t v = 0;
            auto digits = l.substr(key.size());
            // Six digits at most keep the value below 1000000, so the sum cannot overflow.
            if (digits.empty() || digits.size() > 6) return 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return 0;
                v = v * 10 + static_cast<std::size_t>(c - '0');
            }
            return v;
        }
        pos = next + 1;
    }
    return 0;
}

std::optional<std::size_t> choosePathMtu(const PathEnd& local, const PathEnd& remote,
                                         const std::optional<LocalLink>& link, std::size_t remoteLargest,
                                         std::size_t defaultMtu) {
    if (!local.host || !remote.host || !link) return std::nullopt;
    boost::system::error_code e1, e2;
    auto l = ip::make_address(local.address, e1);
    auto r = ip::make_address(remote.address, e2);
    if (e1 || e2) return std::nullopt;

    // Stays 0 when neither branch applies, which ends as nothing below.
    std::size_t mtu = 0;
    // Equal addresses mean one host, so the MTU of a link that is not loopback does not count
    // there.
    if ((link->loopback && r.is_loopback()) || l == r)
        mtu = std::min(kLoopbackPathMtu, link->loopback ? link->mtu : kLoopbackPathMtu);
    else if (!link->loopback && isPrivateOrLinkLocal(l) && isPrivateOrLinkLocal(r) &&
             sameSubnet(l, r, link->prefixLength))
        mtu = std::min(kLanPathMtu, link->mtu);
    // On loopback with link MTU 65536, a remote limit of 16384 gives 16384, but a silent remote
    // gives 1500.
    mtu = std::min(mtu, remoteLargest ? remoteLargest : kLanPathMtu);
    if (mtu <= defaultMtu) return std::nullopt;
    return mtu;
}

}  // namespace oskelo::rtc
