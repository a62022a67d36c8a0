// The host's own network links, as far as choosing a packet size per connection needs them.
// Thread-safe: asks the system afresh on each call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace oskelo {

struct LocalLink {
    std::size_t mtu = 0;     // the largest IP packet the link carries
    bool loopback = false;
    int prefixLength = 0;    // of the link's subnet, for the address asked about
};

// The link that holds the local address (numeric IPv4 or IPv6), or nothing if none does.
std::optional<LocalLink> linkHolding(const std::string& localAddress);

}  // namespace oskelo
