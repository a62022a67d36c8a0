// Comparing a system socket address with an address read from text, on both systems.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include <boost/asio/ip/address.hpp>

namespace oskelo {

// True when `sa` is of `want`'s family and holds exactly its bytes.
inline bool socketAddressHolds(const sockaddr* sa, const boost::asio::ip::address& want) {
    if (!sa) return false;
    if (sa->sa_family == AF_INET && want.is_v4()) {
        auto bytes = want.to_v4().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.data(), 4) == 0;
    }
    if (sa->sa_family == AF_INET6 && want.is_v6()) {
        auto bytes = want.to_v6().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.data(), 16) == 0;
    }
    return false;
}

}  // namespace oskelo
