/*
 * Decides whether a WebSocket dial goes through an HTTP proxy and which one. fromProcess() takes a
 * snapshot of the variables, and proxyFor() works only on that snapshot and its arguments. It
 * first looks for reasons to connect directly: no setting, a loopback host or a matching NO_PROXY
 * entry. Only then does it parse the proxy address, so a malformed setting causes no error for a
 * destination that bypasses it.
 */
#include "platform/websocket_proxy.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii_case.h"

namespace oskelo {

namespace {

// An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
// apply.
std::string envValue(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool isLoopback(const std::string& host) {
    // ".localhost" is 10 characters, so the size test demands a label before the dot.
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// One NO_PROXY entry against the destination.
bool entryMatches(std::string entry, const std::string& host, const std::string& port) {
    boost::system::error_code ec;
    auto hostIp = boost::asio::ip::make_address(host, ec);
    const bool hostIsIp = !ec;

    if (auto slash = entry.find('/'); slash != std::string::npos) {
        if (!hostIsIp) return false;
        // The host's family picks the parser; an entry of the other family fails to parse and so
        // does not match.
        if (hostIp.is_v4()) {
            auto net = boost::asio::ip::make_network_v4(entry, ec);
            return !ec && (hostIp.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
        }
        auto net = boost::asio::ip::make_network_v6(entry, ec);
        if (ec) return false;
        auto hostNet = boost::asio::ip::make_network_v6(hostIp.to_v6(), net.prefix_length());
        return hostNet.network() == net.network();
    }

    std::string entryPort;
    // Brackets keep an IPv6 address apart from its port: "[::1]:8080" gives entry "::1" and port
    // "8080".
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
        entryPort = entry.substr(colon + 1);
        if (!allDigits(entryPort)) return false;
        entry = entry.substr(0, colon);
    }
    if (!entryPort.empty() && entryPort != port) return false;

    auto entryIp = boost::asio::ip::make_address(entry, ec);
    // An address entry is compared by value and never reaches the name suffix rules below.
    if (!ec) return hostIsIp && entryIp == hostIp;
    if (entry.starts_with("*.")) entry = entry.substr(1);
    if (entry.empty()) return false;
    if (entry.front() == '.') return host.ends_with(entry);
    // The added dot keeps matches on label borders: "example.com" covers "api.example.com" but not
    // "badexample.com".
    return host == entry || host.ends_with("." + entry);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
    // The order must follow the fields of ProxyEnvironment, as this is positional initialization.
    return {envValue("HTTPS_PROXY", "https_proxy"), envValue("HTTP_PROXY", "http_proxy"),
            envValue("NO_PROXY", "no_proxy")};
}

Result<std::optional<ProxyServer>> proxyFor(bool tls, const std::string& hostIn, const std::string& port,
                                            const ProxyEnvironment& env) {
    const std::string setting = trim(tls ? env.httpsProxy : env.httpProxy);
    if (setting.empty()) return std::optional<ProxyServer>{};
    // Entries are lowercased too, so the comparisons in entryMatches() can be exact.
    const std::string host = toLowerAscii(hostIn);
    if (isLoopback(host)) return std::optional<ProxyServer>{};

    std::string rest = env.noProxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry = toLowerAscii(trim(rest.substr(0, comma)));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return std::optional<ProxyServer>{};
        if (entryMatches(entry, host, port)) return std::optional<ProxyServer>{};
    }

    // Without a scheme, "proxy:3128" would be read as a URL whose scheme is "proxy".
    const std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Error("websocket: invalid proxy address \"" + setting + "\"");
    if (toLowerAscii(parsed->scheme()) != "http")
        return Error("websocket: unsupported proxy scheme \"" + std::string(parsed->scheme()) + "\"");
    ProxyServer p;
    p.host = std::string(parsed->host_address());
    if (p.host.empty()) return Error("websocket: invalid proxy address \"" + setting + "\"");
    p.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
    if (parsed->has_userinfo()) {
        // user() and password() return percent-decoded text, so "me:p%40ss" becomes "me:p@ss".
        p.userinfo = std::string(parsed->user());
        if (parsed->has_password()) p.userinfo += ":" + std::string(parsed->password());
    }
    return std::optional<ProxyServer>(std::move(p));
}

}  // namespace oskelo
