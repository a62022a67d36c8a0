// Choice of the HTTP proxy for a WebSocket dial from the process environment.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace oskelo {

struct ProxyServer {
    std::string host;
    std::string port;
    std::string userinfo;  // "user:password" (decoded) for Basic authentication; empty when none
};

struct ProxyEnvironment {
    std::string httpsProxy;  // HTTPS_PROXY or https_proxy
    std::string httpProxy;   // HTTP_PROXY or http_proxy
    std::string noProxy;     // NO_PROXY or no_proxy
    static ProxyEnvironment fromProcess();
};

// The proxy for a connection to host:port (wss uses the HTTPS proxy, ws the HTTP one), or none.
// NO_PROXY holds host names (a name also covers its subdomains; ".name" only the subdomains),
// optional ":port", IP addresses, CIDR ranges, or "*". Loopback destinations never use a proxy.
// Fails when the proxy setting cannot be understood.
Result<std::optional<ProxyServer>> proxyFor(bool tls, const std::string& host, const std::string& port,
                                            const ProxyEnvironment& env);

inline Result<std::optional<ProxyServer>> proxyFromEnvironment(bool tls, const std::string& host,
                                                               const std::string& port) {
    return proxyFor(tls, host, port, ProxyEnvironment::fromProcess());
}

}  // namespace oskelo
