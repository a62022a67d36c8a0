/*
 * Finds the adapter that holds a given local IP address and reports its MTU, whether it is
 * loopback and the address's on-link prefix length. The text is parsed first, then Windows'
 * adapter table is walked to the first match; text that does not parse, a failed query or no match
 * gives an empty result.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/network_links.h"
#include "platform/socket_address_match.h"

namespace oskelo {

std::optional<LocalLink> linkHolding(const std::string& localAddress) {
    boost::system::error_code ec;
    auto want = boost::asio::ip::make_address(localAddress, ec);
    if (ec) return std::nullopt;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // A buffer that is too short makes the call write the needed size into `size`, so the next
    // round grows to it; the table can grow in between, hence up to three rounds.
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
            if (socketAddressHolds(u->Address.lpSockaddr, want) && a->Mtu > 0)  // loopback reports "no limit" as ~0
                return LocalLink{a->Mtu == 0xffffffffu ? 65535u : static_cast<std::size_t>(a->Mtu),
                                 a->IfType == IF_TYPE_SOFTWARE_LOOPBACK, u->OnLinkPrefixLength};
    return std::nullopt;
}

}  // namespace oskelo
