/*
 * Finds the interface that holds a given local IP address and reports its MTU, loopback flag and
 * prefix length. It walks the getifaddrs list until one matching entry also yields a positive MTU;
 * text that is no address, or no such entry, gives nullopt.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "platform/network_links.h"
#include "platform/socket_address_match.h"

namespace oskelo {

namespace {

int prefixOf(const sockaddr* mask) {
    if (!mask) return 0;
    const unsigned char* b = nullptr;
    std::size_t n = 0;
    if (mask->sa_family == AF_INET) {
        b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        n = 16;
    }
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
    return bits;
}

}  // namespace

std::optional<LocalLink> linkHolding(const std::string& localAddress) {
    boost::system::error_code ec;
    auto want = boost::asio::ip::make_address(localAddress, ec);
    if (ec) return std::nullopt;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::nullopt;
    std::optional<LocalLink> found;
    for (ifaddrs* i = all; i && !found; i = i->ifa_next) {
        if (!socketAddressHolds(i->ifa_addr, want)) continue;
        // The socket is only a handle for the ioctl; nothing is sent through it.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) break;
        ifreq req{};
        // req starts zeroed and its last byte is never written, so a cut name stays terminated.
        std::strncpy(req.ifr_name, i->ifa_name, IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0)
            found = LocalLink{static_cast<std::size_t>(req.ifr_mtu), (i->ifa_flags & IFF_LOOPBACK) != 0,
                              prefixOf(i->ifa_netmask)};
        close(s);
    }
    freeifaddrs(all);
    return found;
}

}  // namespace oskelo
