// Two real peers of the WebRTC wrapper on loopback: negotiation, the channel, its messages,
// flow-control notices, closing. Runs in a loopback-only network namespace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_facilities.h"
#include "platform/webrtc.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace oskelo::rtc {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    return test::waitUntil(pred, limit, 5ms);
}

// Hands one side's local candidates to the other side, holding them until it has a remote
// description (as the signaling server and the receiving side do).
class CandidateRelay {
public:
    void to(std::shared_ptr<PeerConnection> target) { target_ = std::move(target); }
    void deliver(const IceCandidateInit& c) {
        std::lock_guard lk(m_);
        if (!ready_) {
            held_.push_back(c);
            return;
        }
        (void)target_->addIceCandidate(c);  // from a hook: does not block
    }
    void release() {
        std::vector<IceCandidateInit> held;
        {
            std::lock_guard lk(m_);
            ready_ = true;
            held.swap(held_);
        }
        for (auto& c : held) EXPECT_TRUE(target_->addIceCandidate(c).ok());
    }

private:
    std::mutex m_;
    bool ready_ = false;
    std::vector<IceCandidateInit> held_;
    std::shared_ptr<PeerConnection> target_;
};

struct Received {
    std::mutex m;
    std::vector<std::pair<bool, std::string>> messages;
    std::size_t count() {
        std::lock_guard lk(m);
        return messages.size();
    }
};

// An offering side A with the channel "file-transfer" and an answering side B, connected.
class WebRtcPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::allowLoopbackPeers(); }

    void SetUp() override {
        rtc = makeLibWebRtc();
        ASSERT_TRUE(rtc);
        auto pa = rtc->createPeerConnection(iceServers);
        auto pb = rtc->createPeerConnection(iceServers);
        ASSERT_TRUE(pa.ok() && pb.ok());
        a = *pa;
        b = *pb;
        toB.to(b);
        toA.to(a);
        a->onLocalCandidate([this](std::optional<IceCandidateInit> c) {
            if (c) {
                std::lock_guard lk(candMu);
                aCandidates.push_back(*c);
                toB.deliver(*c);
            } else {
                aGatheringDone = true;
            }
        });
        b->onLocalCandidate([this](std::optional<IceCandidateInit> c) {
            if (c) toA.deliver(*c);
        });
        b->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
            ch->onMessage([this](bool binary, std::string_view data) {
                std::lock_guard lk(atB.m);
                atB.messages.emplace_back(binary, std::string(data));
            });
            ch->onOpen([this] { bOpen = true; });
            std::lock_guard lk(chMu);
            bChannel = ch;
        });
        auto ch = a->createDataChannel("file-transfer");
        ASSERT_TRUE(ch.ok());
        aChannel = *ch;
        aChannel->onOpen([this] { aOpen = true; });
        aChannel->onMessage([this](bool binary, std::string_view data) {
            std::lock_guard lk(atA.m);
            atA.messages.emplace_back(binary, std::string(data));
        });

        auto offer = a->createOffer();
        ASSERT_TRUE(offer.ok()) << offer.error().text;
        EXPECT_EQ(offer->type, "offer");
        ASSERT_TRUE(a->setLocalDescription(*offer).ok());
        ASSERT_TRUE(b->setRemoteDescription(*offer).ok());
        EXPECT_TRUE(b->hasRemoteDescription());
        toB.release();
        auto answer = b->createAnswer();
        ASSERT_TRUE(answer.ok()) << answer.error().text;
        EXPECT_EQ(answer->type, "answer");
        ASSERT_TRUE(b->setLocalDescription(*answer).ok());
        ASSERT_TRUE(a->setRemoteDescription(*answer).ok());
        toA.release();
        ASSERT_TRUE(waitUntil([&] { return aOpen.load() && bOpen.load(); })) << "channel never opened";
        std::lock_guard lk(chMu);
        ASSERT_TRUE(bChannel);
    }

    void TearDown() override {
        if (a) a->close();
        if (b) b->close();
    }

    std::shared_ptr<DataChannel> channelAtB() {
        std::lock_guard lk(chMu);
        return bChannel;
    }

    std::vector<IceServer> iceServers;  // for both sides; set before SetUp
    std::shared_ptr<WebRtc> rtc;
    std::shared_ptr<PeerConnection> a, b;
    CandidateRelay toA, toB;
    std::shared_ptr<DataChannel> aChannel;
    std::mutex chMu;
    std::shared_ptr<DataChannel> bChannel;
    std::atomic<bool> aOpen{false}, bOpen{false}, aGatheringDone{false};
    std::mutex candMu;
    std::vector<IceCandidateInit> aCandidates;
    Received atA, atB;
};

TEST_F(WebRtcPair, ChannelCarriesTextAndBinaryBothWays) {
    auto atBch = channelAtB();
    EXPECT_EQ(atBch->label(), "file-transfer");
    EXPECT_EQ(aChannel->state(), ChannelState::Open);
    EXPECT_EQ(atBch->state(), ChannelState::Open);

    std::string big(65536, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(aChannel->sendText("START_TRANSFER").ok());
    ASSERT_TRUE(aChannel->sendBinary(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()).ok());
    const std::uint8_t one = 0;
    ASSERT_TRUE(aChannel->sendBinary(&one, 1).ok());
    ASSERT_TRUE(aChannel->sendText("EOF").ok());
    ASSERT_TRUE(atBch->sendText("back").ok());

    ASSERT_TRUE(waitUntil([&] { return atB.count() == 4 && atA.count() == 1; }));
    std::lock_guard lk(atB.m);
    EXPECT_EQ(atB.messages[0], std::make_pair(false, std::string("START_TRANSFER")));
    EXPECT_EQ(atB.messages[1], std::make_pair(true, big));
    EXPECT_EQ(atB.messages[2], std::make_pair(true, std::string(1, '\0')));
    EXPECT_EQ(atB.messages[3], std::make_pair(false, std::string("EOF")));
    std::lock_guard lk2(atA.m);
    EXPECT_EQ(atA.messages[0], std::make_pair(false, std::string("back")));
}

// Many packets in a row, at the large packet size loopback gets and at the default one, arrive
// whole and in order.
class WebRtcPacketSize : public WebRtcPair, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam()) test::setEnvironment("OSKELO_TEST_DEFAULT_MTU", "1");
        WebRtcPair::SetUp();
    }
    void TearDown() override {
        WebRtcPair::TearDown();
        test::unsetEnvironment("OSKELO_TEST_DEFAULT_MTU");
    }
};

TEST_P(WebRtcPacketSize, BulkDataArrivesWhole) {
    constexpr std::size_t kChunk = 65536, kChunks = 128;
    std::atomic<bool> low{false};
    aChannel->setBufferedAmountLowThreshold(262144);
    aChannel->onBufferedAmountLow([&] { low = true; });
    auto chunk = [](std::size_t n) {
        std::string c(kChunk, '\0');
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>((i * 31 + n * 7) >> 3);
        return c;
    };
    for (std::size_t n = 0; n < kChunks; ++n) {
        if (aChannel->bufferedAmount() > 1048576) {
            low = false;
            ASSERT_TRUE(waitUntil([&] { return low.load() || aChannel->bufferedAmount() <= 262144; }));
        }
        auto c = chunk(n);
        ASSERT_TRUE(aChannel->sendBinary(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()).ok());
    }
    ASSERT_TRUE(waitUntil([&] { return atB.count() == kChunks; }, 30s)) << atB.count() << " chunks arrived";
    std::lock_guard lk(atB.m);
    for (std::size_t n = 0; n < kChunks; ++n) ASSERT_EQ(atB.messages[n].second, chunk(n)) << "chunk " << n;
}

INSTANTIATE_TEST_SUITE_P(, WebRtcPacketSize, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DefaultPacket" : "LoopbackPacket"; });

TEST_F(WebRtcPair, LocalCandidatesHaveTheInitFormAndGatheringEnds) {
    ASSERT_TRUE(waitUntil([&] { return aGatheringDone.load(); }));
    std::lock_guard lk(candMu);
    ASSERT_FALSE(aCandidates.empty());
    for (const auto& c : aCandidates) {
        EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
        EXPECT_NE(c.candidate.find(" typ "), std::string::npos) << c.candidate;
        EXPECT_EQ(c.sdpMid, "0");
        EXPECT_EQ(c.sdpMLineIndex, 0);
    }
}

// An ICE server list with entries that do not parse among ones that do (none of them reachable
// from a loopback-only namespace): the bad ones are left out, the connection still forms.
class WebRtcPairWithBadIceServers : public WebRtcPair {
protected:
    void SetUp() override {
        iceServers = {{{"turn:host:notaport", "stun:[2001:db8::3]:3478"}, "", ""},
                      {{"https://203.0.113.9/"}, "", ""},
                      {{"turn:127.0.0.1:9?transport=udp", "turns:[2001:db8::4]?transport=tcp"}, "u", "p"}};
        WebRtcPair::SetUp();
    }
};

TEST_F(WebRtcPairWithBadIceServers, ConnectsAndCarriesData) {
    const std::string text(20000, 'x');
    ASSERT_TRUE(aChannel->sendBinary(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).ok());
    ASSERT_TRUE(waitUntil([&] { return atB.count() == 1; }));
    std::lock_guard lk(atB.m);
    EXPECT_EQ(atB.messages[0].second, text);
}

TEST_F(WebRtcPair, BufferLowNoticeComesOnceTheQueueDrains) {
    std::atomic<int> lows{0};
    aChannel->setBufferedAmountLowThreshold(524288);
    aChannel->onBufferedAmountLow([&] { ++lows; });
    std::vector<std::uint8_t> chunk(65536, 0x5a);
    // Fill beyond 1 MiB of queued data, as the stream does before it waits.
    int sent = 0;
    while (aChannel->bufferedAmount() <= 1048576 && sent < 400) {
        ASSERT_TRUE(aChannel->sendBinary(chunk.data(), chunk.size()).ok());
        ++sent;
    }
    EXPECT_GT(aChannel->bufferedAmount(), 1048576u);
    lows = 0;
    ASSERT_TRUE(waitUntil([&] { return lows.load() > 0; })) << "no buffer-low notice";
    EXPECT_LE(aChannel->bufferedAmount(), 524288u);
    ASSERT_TRUE(waitUntil([&] { return atB.count() == static_cast<std::size_t>(sent); }, 20s));
}

TEST_F(WebRtcPair, MessagesAboveTheNegotiatedMaximumAreRefused) {
    constexpr std::size_t kMax = 262144;  // what both peers of this stack announce
    std::string big(kMax + 1, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(big.data());
    EXPECT_FALSE(aChannel->sendBinary(bytes, kMax + 1).ok());
    EXPECT_FALSE(aChannel->sendText(big).ok());
    // The channel stays usable, and a message of exactly the maximum arrives whole.
    EXPECT_EQ(aChannel->state(), ChannelState::Open);
    ASSERT_TRUE(aChannel->sendBinary(bytes, kMax).ok());
    ASSERT_TRUE(waitUntil([&] { return atB.count() == 1; }));
    std::lock_guard lk(atB.m);
    EXPECT_EQ(atB.messages[0], std::make_pair(true, big.substr(0, kMax)));
}

TEST_F(WebRtcPair, ClosedPeerEndsTheOtherSidesChannel) {
    auto atBch = channelAtB();
    a->close();
    a->close();  // idempotent
    EXPECT_EQ(aChannel->state(), ChannelState::Closed);
    const std::uint8_t byte = 1;
    EXPECT_FALSE(aChannel->sendBinary(&byte, 1).ok());
    EXPECT_FALSE(aChannel->sendText("EOF").ok());
    EXPECT_TRUE(waitUntil([&] { return atBch->state() != ChannelState::Open; }));
    EXPECT_FALSE(a->createOffer().ok());
}

TEST_F(WebRtcPair, NoHookRunsAfterClose) {
    auto atBch = channelAtB();
    std::atomic<int> calls{0};
    atBch->onMessage([&](bool, std::string_view) {
        std::this_thread::sleep_for(20ms);  // a hook that is still running when close() starts
        ++calls;
    });
    b->onIceStateChange([&](IceState) { ++calls; });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(aChannel->sendText("x").ok());
    ASSERT_TRUE(waitUntil([&] { return calls.load() > 0; }));
    b->close();
    int atClose = calls.load();
    for (int i = 0; i < 20; ++i) (void)aChannel->sendText("y");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), atClose);
}

// close() from another thread while one sends, or from inside the buffer-low hook: it returns,
// and every later send fails.
class WebRtcCloseWhileSending : public WebRtcPair {
protected:
    void closeWhileSending(bool fromHook) {
        std::atomic<bool> closed{false}, refused{false};
        std::vector<std::uint8_t> chunk(65536, 3);
        if (fromHook) {
            aChannel->setBufferedAmountLowThreshold(524288);
            aChannel->onBufferedAmountLow([&] {
                if (!closed.exchange(true)) a->close();
            });
        }
        std::thread sender([&] {
            for (int i = 0; i < 20000 && !refused; ++i) {
                if (!aChannel->sendBinary(chunk.data(), chunk.size()).ok()) {
                    refused = true;
                } else if (aChannel->bufferedAmount() > 1048576) {
                    // As the stream does: wait for the queue to drain below the threshold.
                    while (aChannel->bufferedAmount() > 524288 && aChannel->state() == ChannelState::Open)
                        std::this_thread::sleep_for(1ms);
                }
            }
        });
        if (!fromHook) {
            std::this_thread::sleep_for(50ms);
            closed = true;
            a->close();
        }
        sender.join();
        EXPECT_TRUE(closed.load());
        EXPECT_TRUE(refused.load()) << "sends went on after close()";
        EXPECT_EQ(aChannel->state(), ChannelState::Closed);
        EXPECT_FALSE(aChannel->sendText("EOF").ok());
    }
};

TEST_F(WebRtcCloseWhileSending, FromAnotherThread) { closeWhileSending(false); }
TEST_F(WebRtcCloseWhileSending, FromTheBufferLowHook) { closeWhileSending(true); }

class WebRtcSingle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::allowLoopbackPeers(); }
};

TEST_F(WebRtcSingle, RefusalsAreErrors) {
    auto pc = makeLibWebRtc()->createPeerConnection(
        {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3478"}, "user", "secret"}});
    ASSERT_TRUE(pc.ok()) << pc.error().text;
    auto p = *pc;
    // No remote description yet: a candidate is refused.
    EXPECT_FALSE(p->hasRemoteDescription());
    EXPECT_FALSE(p->addIceCandidate({"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0}).ok());
    EXPECT_FALSE(p->setRemoteDescription({"offer", "not sdp"}).ok());
    EXPECT_FALSE(p->setRemoteDescription({"bogus", "v=0"}).ok());
    EXPECT_FALSE(p->addIceCandidate({"garbage", "0", 0}).ok());
    p->close();
    EXPECT_FALSE(p->createDataChannel("file-transfer").ok());
}

}  // namespace
}  // namespace oskelo::rtc
