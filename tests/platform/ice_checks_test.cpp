// The ICE library's answers to connectivity checks (third_party/libjuice's agent): the checking
// peer's role is told by which of ICE-CONTROLLING and ICE-CONTROLLED its request carries, whatever
// tiebreaker it holds (a browser checks with a tiebreaker of 0 from a relay over TCP or TLS, and
// was answered 400). A socket on 127.0.0.1 checks a controlling agent as a remote peer would.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "addr.h"
#include "hash.h"
#include "hmac.h"
#include "juice.h"
// The library's STUN codec is C: one of its parameters is named `class`.
extern "C" {
#define class class_
#include "stun.h"
#undef class
}

namespace oskelo::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// What follows `key` in the SDP up to the end of its line.
std::string sdpValue(const std::string& sdp, const std::string& key) {
    auto at = sdp.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

unsigned short freeUdpPort() {
    asio::io_context ioc;
    udp::socket s(ioc, {asio::ip::address_v4::loopback(), 0});
    return s.local_endpoint().port();
}

struct Role {
    bool present;
    std::uint64_t tiebreaker;
};

struct Answer {
    stun_class_t msgClass;
    unsigned errorCode;
};

class IceChecks : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freeUdpPort();
        juice_config_t config{};
        config.bind_address = "127.0.0.1";
        config.local_port_range_begin = port_;
        config.local_port_range_end = port_;
        agent_ = juice_create(&config);
        ASSERT_NE(agent_, nullptr);
        char sdp[JUICE_MAX_SDP_STRING_LEN];
        ASSERT_EQ(juice_get_local_description(agent_, sdp, sizeof sdp), 0);  // the offerer controls
        ufrag_ = sdpValue(sdp, "a=ice-ufrag:");
        pwd_ = sdpValue(sdp, "a=ice-pwd:");
        ASSERT_FALSE(ufrag_.empty());
        ASSERT_FALSE(pwd_.empty());
        ASSERT_EQ(juice_set_remote_description(
                      agent_, "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\n"),
                  0);
        ASSERT_EQ(juice_gather_candidates(agent_), 0);
        socket_.open(udp::v4());
        socket_.bind({asio::ip::address_v4::loopback(), 0});
        socket_.non_blocking(true);
    }
    void TearDown() override {
        if (agent_) juice_destroy(agent_);
    }

    // Sends a Binding request with the given role attributes; the agent's answer to it, if any
    // within 3 s (its own checks of the new peer-reflexive pair are passed over).
    std::optional<Answer> check(Role controlling, Role controlled, std::uint8_t id) {
        stun_message_t req{};
        req.msg_class = STUN_CLASS_REQUEST;
        req.msg_method = STUN_METHOD_BINDING;
        std::memset(req.transaction_id, 'a', STUN_TRANSACTION_ID_SIZE);
        req.transaction_id[0] = id;
        std::snprintf(req.credentials.username, STUN_MAX_USERNAME_LEN, "%s:peer", ufrag_.c_str());
        req.priority = 1853825023;
        req.has_ice_controlling = controlling.present;
        req.ice_controlling = controlling.tiebreaker;
        req.has_ice_controlled = controlled.present;
        req.ice_controlled = controlled.tiebreaker;
        char buf[1500];
        int size = stun_write(buf, sizeof buf, &req, pwd_.c_str());
        if (size <= 0) return std::nullopt;
        const udp::endpoint agentAt(asio::ip::address_v4::loopback(), port_);
        socket_.send_to(asio::buffer(buf, size), agentAt);

        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            udp::endpoint from;
            boost::system::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (ec) return std::nullopt;
            stun_message_t msg;
            if (stun_read(buf, n, &msg) <= 0 || !STUN_IS_RESPONSE(msg.msg_class) ||
                std::memcmp(msg.transaction_id, req.transaction_id, STUN_TRANSACTION_ID_SIZE) != 0)
                continue;
            return Answer{msg.msg_class, msg.error_code};
        }
        return std::nullopt;
    }

    unsigned short port_ = 0;
    juice_agent_t* agent_ = nullptr;
    std::string ufrag_, pwd_;
    asio::io_context ioc_;
    udp::socket socket_{ioc_};
};

TEST_F(IceChecks, RoleIsTheAttributeNotItsValue) {
    const Role none{false, 0};
    struct Case {
        const char* name;
        Role controlling, controlled;
        stun_class_t answer;
        unsigned errorCode;
    } cases[] = {
        {"controlled, tiebreaker 0", none, {true, 0}, STUN_CLASS_RESP_SUCCESS, 0},
        {"controlled, tiebreaker set", none, {true, 0x147c219b857b2f90}, STUN_CLASS_RESP_SUCCESS, 0},
        // Both controlling: an agent's tiebreaker is never below 0, so it keeps its role.
        {"controlling, tiebreaker 0", {true, 0}, none, STUN_CLASS_RESP_ERROR, 487},
        {"no role", none, none, STUN_CLASS_RESP_ERROR, 400},
        {"both roles", {true, 1}, {true, 2}, STUN_CLASS_RESP_ERROR, 400},
    };
    std::uint8_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = check(c.controlling, c.controlled, ++id);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->msgClass, c.answer);
        EXPECT_EQ(answer->errorCode, c.errorCode);
    }
}

}  // namespace
}  // namespace oskelo::test
