// STUN and TURN URLs as the signaling server hands them over: what each one means, and the ones
// that cannot be used.
#include <gtest/gtest.h>

#include "platform/ice_server_url.h"

namespace oskelo::rtc {
namespace {

using Kind = IceServerUrl::Kind;
using Transport = IceServerUrl::Transport;

struct Good {
    const char* url;
    Kind kind;
    Transport transport;
    const char* host;
    int port;
    const char* user = "";
    const char* password = "";
};

TEST(IceServerUrl, UsableUrls) {
    const Good cases[] = {
        {"stun:203.0.113.3", Kind::Stun, Transport::Udp, "203.0.113.3", 3478},
        {"stun:stun.example.org:19302", Kind::Stun, Transport::Udp, "stun.example.org", 19302},
        {"STUN:Stun.Example.org", Kind::Stun, Transport::Udp, "Stun.Example.org", 3478},
        {"stun:[2001:db8::3]:3478", Kind::Stun, Transport::Udp, "2001:db8::3", 3478},
        {"stun:[2001:db8::3]", Kind::Stun, Transport::Udp, "2001:db8::3", 3478},
        {"stun://203.0.113.3:3479", Kind::Stun, Transport::Udp, "203.0.113.3", 3479},
        {"turn:203.0.113.3", Kind::Turn, Transport::Udp, "203.0.113.3", 3478},
        {"turn:203.0.113.3:3478?transport=udp", Kind::Turn, Transport::Udp, "203.0.113.3", 3478},
        {"turn:203.0.113.3:3478?transport=tcp", Kind::Turn, Transport::Tcp, "203.0.113.3", 3478},
        {"turn:[2001:db8::3]:80?transport=tcp", Kind::Turn, Transport::Tcp, "2001:db8::3", 80},
        {"turns:turn.example.org", Kind::Turn, Transport::Tls, "turn.example.org", 5349},
        {"turns:turn.example.org:443?transport=tcp", Kind::Turn, Transport::Tls, "turn.example.org", 443},
        {"TURN:h.example:3478?Transport=TCP", Kind::Turn, Transport::Tcp, "h.example", 3478},
        {"turn:alice:p%40ss@h.example:3478", Kind::Turn, Transport::Udp, "h.example", 3478, "alice", "p@ss"},
        {"turn:h%2Dx.example", Kind::Turn, Transport::Udp, "h-x.example", 3478},
    };
    for (const auto& c : cases) {
        auto r = parseIceServerUrl(c.url);
        ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text;
        EXPECT_EQ(r->kind, c.kind) << c.url;
        EXPECT_EQ(r->transport, c.transport) << c.url;
        EXPECT_EQ(r->host, c.host) << c.url;
        EXPECT_EQ(r->port, c.port) << c.url;
        EXPECT_EQ(r->username, c.user) << c.url;
        EXPECT_EQ(r->password, c.password) << c.url;
    }
}

TEST(IceServerUrl, UnusableUrlsSayWhyAndNameTheUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"turn:host:notaport", "host[:port]"},
        {"stun:host:0", "port"},
        {"stun:host:65536", "port"},
        {"stun:host:99999999999", "port"},
        {"https://203.0.113.3/", "stun:, turn: or turns:"},
        {"203.0.113.3:3478", "stun:, turn: or turns:"},
        {"nothing", "scheme"},
        {"stun:", "host"},
        {"turn::3478", "host"},
        {"stuns:203.0.113.3", "not supported"},
        {"turns:203.0.113.3?transport=udp", "not supported"},
        {"turn:203.0.113.3?transport=sctp", "transport="},
        {"turn:203.0.113.3?transport=tcp&x=1", "transport="},
        {"stun:203.0.113.3?transport=udp", "no query"},
        {"stun:2001:db8::3:3478", "host[:port]"},
        {"stun:[2001:db8::3", "host[:port]"},
        {"stun:203.0.113.3/path", "host[:port]"},
        {"turn:203.0.113.3#x", "fragment"},
        {"stun:[v1.x]:3478", "host"},
    };
    for (const auto& [url, why] : cases) {
        auto r = parseIceServerUrl(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_NE(r.error().text.find(url), std::string::npos) << r.error().text;
        EXPECT_NE(r.error().text.find(why), std::string::npos) << url << ": " << r.error().text;
    }
}

}  // namespace
}  // namespace oskelo::rtc
