// The WebRTC stack's own reading of one ICE server URL (scheme, transport, credentials inside the
// URL, IPv6 literals, default ports): the agent reads URLs itself (platform/ice_server_url.h).
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <rtc/configuration.hpp>

namespace {

using Type = rtc::IceServer::Type;
using Relay = rtc::IceServer::RelayType;

struct UrlCase {
    const char* url;
    Type type;
    Relay relay;
    const char* host;
    std::uint16_t port;
    const char* username;
    const char* password;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class StackIceServerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(StackIceServerUrl, ReadsEveryPart) {
    const UrlCase& c = GetParam();
    const rtc::IceServer s(c.url);
    EXPECT_EQ(s.type, c.type);
    if (c.type == Type::Turn) {
        EXPECT_EQ(s.relayType, c.relay);
    }
    EXPECT_EQ(s.hostname, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.username, c.username);
    EXPECT_EQ(s.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StackIceServerUrl,
    ::testing::Values(
        UrlCase{"stun:203.0.113.1", Type::Stun, Relay::TurnUdp, "203.0.113.1", 3478, "", ""},
        UrlCase{"stun:stun.example.org:19302", Type::Stun, Relay::TurnUdp, "stun.example.org", 19302, "", ""},
        UrlCase{"stun:[2001:db8::1]", Type::Stun, Relay::TurnUdp, "2001:db8::1", 3478, "", ""},
        UrlCase{"stun:[2001:db8::1]:3479", Type::Stun, Relay::TurnUdp, "2001:db8::1", 3479, "", ""},
        UrlCase{"turn:203.0.113.1:3478?transport=udp", Type::Turn, Relay::TurnUdp, "203.0.113.1", 3478, "", ""},
        UrlCase{"turn:203.0.113.1?transport=tcp", Type::Turn, Relay::TurnTcp, "203.0.113.1", 3478, "", ""},
        UrlCase{"turn:[2001:db8::2]:3480?transport=udp", Type::Turn, Relay::TurnUdp, "2001:db8::2", 3480, "", ""},
        UrlCase{"turn:user:pass%40word@[2001:db8::2]:3478", Type::Turn, Relay::TurnUdp, "2001:db8::2", 3478, "user",
                "pass@word"},
        UrlCase{"turn:user:password@203.0.113.1:3478?transport=udp", Type::Turn, Relay::TurnUdp, "203.0.113.1", 3478,
                "user", "password"},
        UrlCase{"turns:turn.example.org", Type::Turn, Relay::TurnTls, "turn.example.org", 5349, "", ""}));

TEST(StackIceServerUrlErrors, BadUrlsAreRefused) {
    for (const char* bad : {"http://203.0.113.1", "stun:", "stun:203.0.113.1:port", "stun:[2001:db8::1]:x"})
        EXPECT_THROW(rtc::IceServer{bad}, std::invalid_argument) << bad;
}

}  // namespace
