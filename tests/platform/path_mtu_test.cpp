// Which paths get a packet larger than the default, and how large.
#include <gtest/gtest.h>

#include "platform/path_mtu.h"

namespace oskelo::rtc {
namespace {

// Handed to choosePathMtu as the size in use without a larger choice. A candidate that does not
// exceed it gives nullopt: a remote limit of 1200, or a link MTU of exactly 1280.
constexpr std::size_t kDefault = 1280;

// One path and its outcome. A remoteLargest of 0 means the remote named no limit, and an empty
// expected means the default stays.
struct Case {
    const char* what;
    PathEnd local, remote;
    std::optional<LocalLink> link;
    std::size_t remoteLargest;
    std::optional<std::size_t> expected;
};

TEST(PathMtu, LargerPacketsOnlyWhereThePathCarriesThem) {
    // The fields are the link's MTU, whether it is loopback, and the prefix length that decides
    // which addresses count as one subnet.
    const LocalLink lo{65536, true, 8};
    const LocalLink eth{1500, false, 24};
    const LocalLink jumbo{9000, false, 24};
    const LocalLink vpn{1420, false, 24};
    const LocalLink v6eth{1500, false, 64};
    const std::size_t A = kLoopbackPathMtu;  // what an agent says it takes
    const Case cases[] = {
        {"loopback, the remote says nothing", {true, "127.0.0.1"}, {true, "127.0.0.1"}, lo, 0, 1500},
        {"loopback, the remote takes less", {true, "127.0.0.1"}, {true, "127.0.0.1"}, lo, 4000, 4000},
        {"one subnet, the remote says nothing", {true, "192.168.1.5"}, {true, "192.168.1.77"}, eth, 0, 1500},
        {"one subnet, the remote takes less", {true, "192.168.1.5"}, {true, "192.168.1.77"}, eth, 1400, 1400},
        {"the remote takes no more than the default", {true, "127.0.0.1"}, {true, "127.0.0.1"}, lo, 1200, std::nullopt},
        {"loopback", {true, "127.0.0.1"}, {true, "127.0.0.1"}, lo, A, kLoopbackPathMtu},
        {"loopback, small link MTU", {true, "127.0.0.1"}, {true, "127.0.0.1"}, LocalLink{4000, true, 8}, A, 4000},
        {"same host on a LAN address", {true, "192.168.1.5"}, {true, "192.168.1.5"}, eth, A, kLoopbackPathMtu},
        {"one private subnet", {true, "192.168.1.5"}, {true, "192.168.1.77"}, eth, A, 1500},
        {"jumbo frames stay at Ethernet's size", {true, "10.0.0.2"}, {true, "10.0.0.3"}, jumbo, A, 1500},
        {"a tunnel's smaller MTU holds", {true, "10.8.0.2"}, {true, "10.8.0.3"}, vpn, A, 1420},
        {"link-local IPv6", {true, "fe80::1"}, {true, "fe80::2"}, v6eth, A, 1500},
        {"unique-local IPv6", {true, "fd00:1::1"}, {true, "fd00:1::2"}, v6eth, A, 1500},
        {"another subnet of the same private range", {true, "192.168.1.5"}, {true, "192.168.2.5"}, eth, A, std::nullopt},
        {"public addresses of one subnet", {true, "203.0.113.5"}, {true, "203.0.113.6"}, eth, A, std::nullopt},
        {"remote is reflexive or relayed", {true, "192.168.1.5"}, {false, "192.168.1.6"}, eth, A, std::nullopt},
        {"local is relayed", {false, "192.168.1.5"}, {true, "192.168.1.6"}, eth, A, std::nullopt},
        {"no local link known", {true, "192.168.1.5"}, {true, "192.168.1.6"}, std::nullopt, A, std::nullopt},
        {"families differ", {true, "192.168.1.5"}, {true, "fe80::2"}, eth, A, std::nullopt},
        {"loopback link, remote elsewhere", {true, "127.0.0.1"}, {true, "192.168.1.6"}, lo, A, std::nullopt},
        {"a link no larger than the default", {true, "10.0.0.2"}, {true, "10.0.0.3"}, LocalLink{1280, false, 24}, A, std::nullopt},
        {"unparsable address", {true, "host.local"}, {true, "10.0.0.3"}, eth, A, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choosePathMtu(c.local, c.remote, c.link, c.remoteLargest, kDefault), c.expected) << c.what;
}

TEST(PathMtu, DescriptionsCarryTheLargestPacket) {
    const std::string sdp =
        "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
    // The attribute has to land before the first m= line, because after it the line would belong
    // to the media section and maxPacketOf would not count it.
    auto with = withMaxPacket(sdp, 16384);
    EXPECT_NE(with.find("a=group:BUNDLE 0\r\na=oskelo-max-packet:16384\r\nm=application"), std::string::npos) << with;
    EXPECT_EQ(maxPacketOf(with), 16384u);
    // A description without the attribute reads as 0, the same value choosePathMtu takes as
    // nothing said.
    EXPECT_EQ(maxPacketOf(sdp), 0u);
    // Only the session level counts; nonsense counts as nothing said.
    EXPECT_EQ(maxPacketOf(sdp + "a=oskelo-max-packet:9000\r\n"), 0u);
    // The whole value must be a number: the leading 12 is not accepted on its own.
    EXPECT_EQ(maxPacketOf("v=0\na=oskelo-max-packet:12x\nm=application 9\n"), 0u);
    // Twenty nines exceed 64 bits, and the result is 0 rather than a wrapped or clamped number.
    EXPECT_EQ(maxPacketOf("v=0\na=oskelo-max-packet:99999999999999999999\nm=application 9\n"), 0u);
    // Bare \n line ends are read as well as \r\n.
    EXPECT_EQ(maxPacketOf("v=0\na=oskelo-max-packet:4000\nm=application 9\n"), 4000u);
}

TEST(PathMtu, LoopbackLinkIsFound) {
    auto link = linkHolding("127.0.0.1");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->loopback);
    // The loopback link must exceed the cap, so that the cap and not the link sets the size there.
    EXPECT_GT(link->mtu, kLoopbackPathMtu);
    EXPECT_EQ(link->prefixLength, 8);
    // An address from a range reserved for documentation, which no interface is expected to hold.
    EXPECT_FALSE(linkHolding("198.51.100.250"));
    EXPECT_FALSE(linkHolding("not an address"));
}

}  // namespace
}  // namespace oskelo::rtc
