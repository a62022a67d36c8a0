#include "platform/ice_server_url.h"

#include <charconv>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii_case.h"

namespace oskelo::rtc {

namespace {

constexpr std::uint16_t kDefaultPort = 3478;     // STUN and TURN over UDP or TCP
constexpr std::uint16_t kDefaultTlsPort = 5349;  // TURN over TLS

Error bad(std::string_view url, const std::string& why) { return Error(std::string(url) + ": " + why); }

}  // namespace

Result<IceServerUrl> parseIceServerUrl(std::string_view url) {
    // The URI grammar has no place for an IPv6 literal right after "scheme:" (these URLs have no
    // "//"), so the scheme and query are split off here and the rest read as an authority.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return bad(url, "no scheme");
    const std::string scheme = toLowerAscii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (rest.find('#') != std::string_view::npos) return bad(url, "a fragment is not allowed");
    std::string_view query;
    bool hasQuery = false;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        hasQuery = true;
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

    IceServerUrl out;
    if (scheme == "stun") {
        out.kind = IceServerUrl::Kind::Stun;
    } else if (scheme == "turn") {
        out.kind = IceServerUrl::Kind::Turn;
    } else if (scheme == "turns") {
        out.kind = IceServerUrl::Kind::Turn;
        out.transport = IceServerUrl::Transport::Tls;
    } else if (scheme == "stuns") {
        return bad(url, "STUN over TLS is not supported");
    } else {
        return bad(url, "not a stun:, turn: or turns: URL");
    }

    if (hasQuery) {
        if (out.kind == IceServerUrl::Kind::Stun) return bad(url, "a stun: URL takes no query");
        const std::string q = toLowerAscii(query);
        if (q == "transport=tcp") {
            if (out.transport != IceServerUrl::Transport::Tls) out.transport = IceServerUrl::Transport::Tcp;
        } else if (q == "transport=udp") {
            if (out.transport == IceServerUrl::Transport::Tls) return bad(url, "TURN over DTLS is not supported");
        } else {
            return bad(url, "unknown query (expected transport=udp or transport=tcp)");
        }
    }

    auto authority = boost::urls::parse_authority(rest);
    if (!authority) return bad(url, "not a host[:port]");
    const auto& a = *authority;
    if (a.host_type() == boost::urls::host_type::ipvfuture) return bad(url, "unsupported host");
    out.host = a.host_address();  // IPv6 without its brackets, a name decoded
    if (out.host.empty()) return bad(url, "no host");
    out.port = out.transport == IceServerUrl::Transport::Tls ? kDefaultTlsPort : kDefaultPort;
    if (a.has_port() && !a.port().empty()) {
        const auto p = a.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535)
            return bad(url, "port out of range");
        out.port = static_cast<std::uint16_t>(value);
    }
    if (a.has_userinfo()) {
        out.username = a.user();
        if (a.has_password()) out.password = a.password();
    }
    return out;
}

}  // namespace oskelo::rtc
