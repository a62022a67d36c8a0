// oskelo-signal as a process, driven over real WebSocket connections.
#include <gtest/gtest.h>

#include <httplib.h>

#include <boost/json/parse.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/signal_message.h"
#include "platform/host_facilities.h"
#include "platform/websocket_client.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// On a loaded machine Wine can leave oskelo-signal.exe without the processor for seconds while a
// test writes tens of megabytes to it.
constexpr auto kWriteDeadline = 30s;
#else
// The deadline goes to each writeText call separately, so a test that sends many large messages
// may take longer than this in total without failing.
constexpr auto kWriteDeadline = 5s;
#endif

// One client connection with its messages read in the background.
class SignalClient {
public:
    // A failed dial records a test failure and leaves conn_ null with no reader thread running.
    // The other methods cope with that state: sending returns false, close does nothing and the
    // destructor has no thread to join.
    explicit SignalClient(const std::string& url) {
        WsDialRequest req;
        req.url = url;
        req.headers = {{"Origin", "http://127.0.0.1"}, {"User-Agent", "Mozilla/5.0 Oskelo-Agent/1.0"}};
        req.timeout = 5s;
        auto r = makeBeastWebSocketClient()->dial(req);
        if (!r.ok()) {
            ADD_FAILURE() << "dial: " << r.error().text;
            return;
        }
        // conn_ is set before the thread starts and is not reassigned afterwards, which lets the
        // reader use it without taking m_.
        conn_ = *r;
        reader_ = std::thread([this] {
            for (;;) {
                // The blocking read stays outside the lock. Holding m_ here would keep nextRaw and
                // waitClosed from returning at their timeouts while no message comes.
                auto m = conn_->read();
                std::lock_guard lk(m_);
                if (!m.ok()) {
                    // closed_ is set after the last message has been queued, and the reader then
                    // ends. Once closed_ is seen under m_, inbox_ can only shrink.
                    closed_ = true;
                    cv_.notify_all();
                    return;
                }
                inbox_.push_back(m->data);
                cv_.notify_all();
            }
        });
    }
    ~SignalClient() {
        // The reader leaves its loop only when a read fails, so the connection is closed before
        // the join. Joining first would block for as long as the server keeps the connection open.
        close();
        if (reader_.joinable()) reader_.join();
    }
    bool ok() const { return conn_ != nullptr; }
    void close() {
        if (conn_) conn_->close();
    }
    bool sendRaw(const std::string& text) { return conn_ && conn_->writeText(text, kWriteDeadline).ok(); }
    bool send(const SignalMessage& m) { return sendRaw(encodeSignalMessage(m)); }

    // The next message; fails the test on timeout or when the connection ended.
    SignalMessage next(std::chrono::milliseconds timeout = 5s) {
        auto raw = nextRaw(timeout);
        if (!raw) {
            ADD_FAILURE() << "no message arrived";
            return {};
        }
        // The server ends its messages with a newline. A missing one is recorded as a failure, but
        // decoding still goes ahead.
        EXPECT_EQ(raw->back(), '\n') << *raw;
        auto m = decodeSignalMessage(*raw);
        EXPECT_TRUE(m.ok()) << *raw;
        // After a failed decode the caller gets a default message, so its own checks on Type fail
        // normally instead of the test dereferencing an error.
        return m.ok() ? *m : SignalMessage{};
    }
    std::optional<std::string> nextRaw(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lk(m_);
        // A close also ends the wait, so a test does not sit out the full timeout on a connection
        // that can deliver nothing more.
        cv_.wait_for(lk, timeout, [&] { return !inbox_.empty() || closed_; });
        // The queue decides here, not closed_: messages that arrived before the connection ended
        // are still handed out in order.
        if (inbox_.empty()) return std::nullopt;
        auto s = inbox_.front();
        inbox_.pop_front();
        return s;
    }
    // This takes a message off the queue if there is one, so after a false result that message is
    // lost to next(). It also returns true at once on a closed connection with an empty queue, so
    // it does not prove that the connection is still open.
    bool quiet(std::chrono::milliseconds d = 300ms) { return !nextRaw(d).has_value(); }
    bool waitClosed(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lk(m_);
        // The result is the value of closed_ when the wait ends, so a timeout gives false. Unread
        // messages in inbox_ neither shorten the wait nor get removed.
        return cv_.wait_for(lk, timeout, [&] { return closed_; });
    }

private:
    std::shared_ptr<WebSocketConnection> conn_;
    std::thread reader_;
    // Guards inbox_ and closed_, which the reader thread writes and the test thread reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;
    bool closed_ = false;
};

// Slug stays empty, so a test that wants one sets it on the result.
SignalMessage msg(std::string type, std::string token = "", std::string payload = "") {
    SignalMessage m;
    m.Type = std::move(type);
    m.Token = std::move(token);
    m.Payload = std::move(payload);
    return m;
}

SignalMessage reg(std::string name, std::int64_t size) {
    SignalMessage m;
    m.Type = "register";
    m.FileName = std::move(name);
    m.FileSize = size;
    return m;
}

// Builds the join from the server's "registered" answer, taking over both Slug and Token. The
// server accepts a join without a slug but refuses one whose slug does not match the token.
SignalMessage join(const SignalMessage& registered) {
    SignalMessage m;
    m.Type = "join";
    m.Slug = registered.Slug;
    m.Token = registered.Token;
    return m;
}

// Comparing parsed values makes whitespace and the order of object keys irrelevant. Malformed text
// makes parse throw, which ends the test as failed.
bool sameJson(const std::string& a, const std::string& b) { return boost::json::parse(a) == boost::json::parse(b); }

// In a raw string \r\n stays as backslash sequences, which JSON then reads as escapes. The two
// offers differ in their o= line so that a test can tell which of them arrived.
const std::string kOffer1 = R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})";
const std::string kOffer2 = R"({"type":"offer","sdp":"v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\n"})";
const std::string kAnswer = R"({"type":"answer","sdp":"v=0\r\n"})";
const std::string kCand = R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})";

class SignalServer : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
    // server again.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }
    // The options add up: the comma-separated list gives two entries and the second option a
    // third, in that order. They also cover both spellings, one dash with a separate value and two
    // dashes with an equals sign. The fixture is built anew for each test, so no shares carry over
    // between tests.
    test::SignalServerProcess server{{"-ice", "stun:stun.example.org:3478,turn:turn.example.org", "--ice=stun:second"}};
};

TEST_F(SignalServer, RegisterAnsweredInOrderWithUnguessableUrlSafeIds) {
    SignalClient sender(server.wsURL());
    ASSERT_TRUE(sender.ok());
    const std::vector<std::string> names = {"отчёт.pdf", "b.bin", "c <&>.txt", "d", "e"};
    // The requests go out before any answer is read, so the answers can be matched to them only by
    // position. The sizes 1000 to 1004 and the distinct names later show whether the positions
    // were right.
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(sender.send(reg(names[i], 1000 + static_cast<int>(i))));
    std::vector<SignalMessage> answers;
    std::set<std::string> seen;
    const std::regex urlSafe("[A-Za-z0-9_-]+");
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto a = sender.next();
        EXPECT_EQ(a.Type, "registered");
        // An URL-safe character carries 6 bits, so 22 of them hold 132 bits, while 21 would hold
        // 126 and fall short of 128.
        EXPECT_GE(a.Token.size(), 22u) << "at least 128 random bits";
        EXPECT_TRUE(std::regex_match(a.Token, urlSafe)) << a.Token;
        EXPECT_TRUE(std::regex_match(a.Slug, urlSafe)) << a.Slug;
        // Tokens and slugs go into the same set, so a token that equals some slug fails as well as
        // a repeated one.
        EXPECT_TRUE(seen.insert(a.Token).second);
        EXPECT_TRUE(seen.insert(a.Slug).second);
        ASSERT_EQ(a.IceServers.size(), 3u);
        EXPECT_EQ(a.IceServers[0].URLs, std::vector<std::string>{"stun:stun.example.org:3478"});
        EXPECT_EQ(a.IceServers[1].URLs, std::vector<std::string>{"turn:turn.example.org"});
        EXPECT_EQ(a.IceServers[2].URLs, std::vector<std::string>{"stun:second"});
        answers.push_back(a);
    }
    // Each answer belongs to the request in the same position.
    for (std::size_t i = 0; i < names.size(); ++i) {
        SignalClient receiver(server.wsURL());
        ASSERT_TRUE(receiver.send(join(answers[i])));
        auto j = receiver.next();
        EXPECT_EQ(j.Type, "joined");
        EXPECT_EQ(j.FileName, names[i]);
        EXPECT_EQ(j.FileSize, 1000 + static_cast<int>(i));
        EXPECT_EQ(j.IceServers.size(), 3u);
        // Reading the notice here also empties the sender's queue for the next round.
        EXPECT_EQ(sender.next().Type, "peer_joined");
    }
}

TEST_F(SignalServer, JoinOfUnknownShareIsRefusedInRussian) {
    SignalClient sender(server.wsURL());
    ASSERT_TRUE(sender.send(reg("a.txt", 5)));
    auto a = sender.next();
    SignalClient receiver(server.wsURL());
    // The three cases are an unknown token, no token, and a valid token with the wrong slug. They
    // must get the same error text, so the answer does not reveal that a token exists.
    for (auto bad : {msg("join", "no-such-token"), msg("join"), [&] {
             auto m = join(a);
             m.Slug = "other";
             return m;
         }()}) {
        ASSERT_TRUE(receiver.send(bad));
        auto e = receiver.next();
        EXPECT_EQ(e.Type, "error");
        EXPECT_EQ(e.Error, "файл не найден или больше не раздаётся");
    }
    EXPECT_TRUE(sender.quiet()) << "the sender hears of no failed join";
    // The link may also be used without its slug.
    auto bare = join(a);
    bare.Slug.clear();
    // This uses the connection that has just been refused three times: a failed join neither
    // closes it nor bars a later one.
    ASSERT_TRUE(receiver.send(bare));
    EXPECT_EQ(receiver.next().Type, "joined");
}

TEST_F(SignalServer, JoinThenNegotiationRelayedBothWaysWithTheToken) {
    SignalClient sender(server.wsURL());
    // The size does not fit in 32 bits, so a truncated value would show up in the joined message.
    ASSERT_TRUE(sender.send(reg("photo.jpg", 123456789012LL)));
    auto a = sender.next();
    SignalClient receiver(server.wsURL());
    ASSERT_TRUE(receiver.send(join(a)));
    auto j = receiver.next();
    EXPECT_EQ(j.Type, "joined");
    EXPECT_EQ(j.FileName, "photo.jpg");
    EXPECT_EQ(j.FileSize, 123456789012LL);
    auto pj = sender.next();
    EXPECT_EQ(pj.Type, "peer_joined");
    EXPECT_EQ(pj.Token, a.Token);

    auto offer = msg("offer", a.Token, kOffer1);
    offer.Slug = a.Slug;
    ASSERT_TRUE(sender.send(offer));
    ASSERT_TRUE(sender.send(msg("candidate", a.Token, kCand)));
    auto o = receiver.next();
    EXPECT_EQ(o.Type, "offer");
    EXPECT_TRUE(sameJson(o.Payload, kOffer1)) << o.Payload;
    auto c = receiver.next();
    EXPECT_EQ(c.Type, "candidate");
    EXPECT_TRUE(sameJson(c.Payload, kCand)) << c.Payload;

    ASSERT_TRUE(receiver.send(msg("answer", a.Token, kAnswer)));
    ASSERT_TRUE(receiver.send(msg("candidate", a.Token, kCand)));
    auto an = sender.next();
    EXPECT_EQ(an.Type, "answer");
    EXPECT_EQ(an.Token, a.Token);
    EXPECT_TRUE(sameJson(an.Payload, kAnswer)) << an.Payload;
    auto rc = sender.next();
    EXPECT_EQ(rc.Type, "candidate");
    EXPECT_EQ(rc.Token, a.Token);
    EXPECT_TRUE(sameJson(rc.Payload, kCand));

    // "release" ends the download: nothing more is relayed either way, and no answer comes.
    ASSERT_TRUE(receiver.sendRaw("{\"type\":\"release\"}\n"));
    // Besides checking for silence, this wait gives the server time to handle the release. The
    // sender's next candidate comes over another connection, and nothing else orders the two.
    EXPECT_TRUE(receiver.quiet());
    ASSERT_TRUE(sender.send(msg("candidate", a.Token, kCand)));
    ASSERT_TRUE(receiver.send(msg("candidate", a.Token, kCand)));
    EXPECT_TRUE(receiver.quiet());
    EXPECT_TRUE(sender.quiet());
}

TEST_F(SignalServer, ReceiversAtTheSameTimeAndOneAfterAnotherEachGetTheirOwnRelay) {
    SignalClient sender(server.wsURL());
    ASSERT_TRUE(sender.send(reg("big.iso", 1 << 30)));
    auto a = sender.next();
    SignalClient first(server.wsURL()), second(server.wsURL());
    // The first join is confirmed before the second is sent. Messages on separate connections have
    // no order between them, and the offers below are matched to receivers in the order they
    // joined.
    ASSERT_TRUE(first.send(join(a)));
    EXPECT_EQ(first.next().Type, "joined");
    ASSERT_TRUE(second.send(join(a)));
    EXPECT_EQ(second.next().Type, "joined");
    EXPECT_EQ(sender.next().Type, "peer_joined");
    EXPECT_EQ(sender.next().Type, "peer_joined");

    // One offer per peer_joined, in order; candidates follow their offer.
    ASSERT_TRUE(sender.send(msg("offer", a.Token, kOffer1)));
    ASSERT_TRUE(sender.send(msg("candidate", a.Token, kCand)));
    auto o1 = first.next();
    EXPECT_EQ(o1.Type, "offer");
    EXPECT_TRUE(sameJson(o1.Payload, kOffer1));
    EXPECT_EQ(first.next().Type, "candidate");
    ASSERT_TRUE(sender.send(msg("offer", a.Token, kOffer2)));
    auto o2 = second.next();
    EXPECT_EQ(o2.Type, "offer");
    EXPECT_TRUE(sameJson(o2.Payload, kOffer2));
    ASSERT_TRUE(sender.send(msg("candidate", a.Token, kCand)));
    EXPECT_EQ(second.next().Type, "candidate");
    EXPECT_TRUE(first.quiet(100ms));

    // Every receiver that has its offer is heard, the earlier one too: its late candidates
    // still belong to a connection of the sender.
    ASSERT_TRUE(first.send(msg("answer", a.Token, kAnswer)));
    auto an = sender.next();
    EXPECT_EQ(an.Type, "answer");
    EXPECT_TRUE(sameJson(an.Payload, kAnswer));
    // The payload is deliberately different from the first receiver's answer, so the sender's side
    // can tell which of the two was relayed.
    ASSERT_TRUE(second.send(msg("answer", a.Token, kOffer2)));
    an = sender.next();
    EXPECT_EQ(an.Type, "answer");
    EXPECT_TRUE(sameJson(an.Payload, kOffer2));
    ASSERT_TRUE(first.send(msg("candidate", a.Token, kCand)));
    EXPECT_EQ(sender.next().Type, "candidate");
    EXPECT_TRUE(sender.quiet());

    // A later receiver, after the second one is done.
    ASSERT_TRUE(second.sendRaw("{\"type\":\"release\"}\n"));
    SignalClient third(server.wsURL());
    ASSERT_TRUE(third.send(join(a)));
    EXPECT_EQ(third.next().Type, "joined");
    EXPECT_EQ(sender.next().Type, "peer_joined");
    ASSERT_TRUE(sender.send(msg("offer", a.Token, kOffer1)));
    EXPECT_EQ(third.next().Type, "offer");
    EXPECT_TRUE(second.quiet(100ms));

    // A receiver that has no offer yet, or that has left, is not heard.
    SignalClient early(server.wsURL());
    ASSERT_TRUE(early.send(join(a)));
    EXPECT_EQ(early.next().Type, "joined");
    EXPECT_EQ(sender.next().Type, "peer_joined");
    // This receiver is joined but the sender has made no offer for it, so its answer must be
    // dropped. The candidate on the next line is dropped for the other reason, because its sender
    // has released the share.
    ASSERT_TRUE(early.send(msg("answer", a.Token, kAnswer)));
    ASSERT_TRUE(second.send(msg("candidate", a.Token, kCand)));
    EXPECT_TRUE(sender.quiet());
}

TEST_F(SignalServer, OfferForAReceiverThatLeftIsNotHandedToTheNextOne) {
    SignalClient sender(server.wsURL());
    ASSERT_TRUE(sender.send(reg("f", 1)));
    auto a = sender.next();
    {
        // The inner scope ends this connection after it has joined but before the sender has made
        // an offer.
        SignalClient gone(server.wsURL());
        ASSERT_TRUE(gone.send(join(a)));
        EXPECT_EQ(gone.next().Type, "joined");
    }
    EXPECT_EQ(sender.next().Type, "peer_joined");
    SignalClient next(server.wsURL());
    ASSERT_TRUE(next.send(join(a)));
    EXPECT_EQ(next.next().Type, "joined");
    EXPECT_EQ(sender.next().Type, "peer_joined");
    ASSERT_TRUE(sender.send(msg("offer", a.Token, kOffer1)));  // answers the first peer_joined
    ASSERT_TRUE(sender.send(msg("offer", a.Token, kOffer2)));
    auto o = next.next();
    EXPECT_EQ(o.Type, "offer");
    // The sender offers once per peer_joined and is not told who has left. The departed receiver
    // must therefore keep its place in the order and use up kOffer1. If its place were removed,
    // kOffer1 would reach this receiver and kOffer2 would have nobody to go to.
    EXPECT_TRUE(sameJson(o.Payload, kOffer2)) << o.Payload;
    EXPECT_TRUE(next.quiet());
}

TEST_F(SignalServer, UndecodableMessageClosesOnlyThatClient) {
    SignalClient sender(server.wsURL());
    ASSERT_TRUE(sender.send(reg("a", 1)));
    auto a = sender.next();
    // The cases are text that is not JSON, a number where the token should be a string, an array
    // instead of an object, a string where the size should be a number, and 1,200,000 spaces.
    for (const auto& bad : std::vector<std::string>{"not json", "{\"type\":\"join\",\"token\":5}", "[]",
                                  "{\"type\":\"register\",\"file_size\":\"12\"}", std::string(1200000, ' ')}) {
        SignalClient rude(server.wsURL());
        // The write itself may be reported cut off: the server can close on a message before it
        // has been read whole (an oversized one), and under Wine even a short one's completion
        // can come after the close.
        rude.sendRaw(bad);
        EXPECT_TRUE(rude.waitClosed()) << bad.substr(0, 40);
    }
    SignalClient receiver(server.wsURL());
    ASSERT_TRUE(receiver.send(join(a)));
    EXPECT_EQ(receiver.next().Type, "joined");
    ASSERT_TRUE(sender.send(reg("b", 2)));
    // The order is fixed: the receiver had its "joined" before the second register was sent, so
    // the notice precedes the answer.
    EXPECT_EQ(sender.next().Type, "peer_joined");
    EXPECT_EQ(sender.next().Type, "registered");
    // Unknown types are ignored without closing.
    ASSERT_TRUE(sender.sendRaw("{\"type\":\"surprise\"}"));
    ASSERT_TRUE(sender.send(reg("c", 3)));
    // The first message to arrive is the answer to the register, which shows that the unknown type
    // got no reply of its own.
    EXPECT_EQ(sender.next().Type, "registered");
}

TEST_F(SignalServer, UnregisterAndDisconnectWithdrawShares) {
    // Held by pointer so that the test can end this connection in the middle, while the other
    // clients live on.
    auto sender = std::make_unique<SignalClient>(server.wsURL());
    ASSERT_TRUE(sender->send(reg("one", 1)));
    ASSERT_TRUE(sender->send(reg("two", 2)));
    auto one = sender->next();
    auto two = sender->next();
    SignalClient other(server.wsURL());
    ASSERT_TRUE(other.send(msg("unregister", two.Token)));  // not its share: no effect
    ASSERT_TRUE(sender->send(msg("unregister", one.Token)));
    // The pause also lets the server handle the unregister before the join below arrives on a
    // different connection.
    EXPECT_TRUE(sender->quiet(100ms)) << "unregister needs no answer";

    SignalClient receiver(server.wsURL());
    ASSERT_TRUE(receiver.send(join(one)));
    EXPECT_EQ(receiver.next().Type, "error");
    ASSERT_TRUE(receiver.send(join(two)));
    EXPECT_EQ(receiver.next().Type, "joined");

    sender.reset();  // the sender goes away
    SignalClient late(server.wsURL());
    // The server notices the disconnect in its own time, so the join is retried until it is
    // refused. With 20 ms pauses, 50 attempts give it about a second; if the last one, with i at
    // 49, still succeeds, the assertion after the sleep fails.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(late.send(join(two)));
        auto r = late.next();
        if (r.Type == "error") break;
        std::this_thread::sleep_for(20ms);
        ASSERT_LT(i, 49) << "the share outlived its sender";
    }
    EXPECT_FALSE(receiver.waitClosed(100ms)) << "a joined receiver keeps its connection";
}

TEST_F(SignalServer, ReceiverThatStopsReadingIsDroppedNotBuffered) {
    SignalClient sender(server.wsURL());
    ASSERT_TRUE(sender.send(reg("f", 1)));
    auto a = sender.next();
    // A receiver that joins and then never reads.
    WsDialRequest req;
    req.url = server.wsURL();
    // Dialled directly because SignalClient would read in the background and never let the
    // messages pile up.
    auto stalled = makeBeastWebSocketClient()->dial(req);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE((*stalled)->writeText(encodeSignalMessage(join(a)), 5s).ok());
    EXPECT_EQ(sender.next().Type, "peer_joined");
    ASSERT_TRUE(sender.send(msg("offer", a.Token, kOffer1)));
    const std::string big = "{\"candidate\":\"candidate:" + std::string(900 * 1024, 'x') + "\"}";
    const int sent = 40;
    // Forty payloads of 900 KiB come to about 35 MiB. The sends must succeed even though the
    // receiver takes nothing, so the server may not hold up the sender.
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(sender.send(msg("candidate", a.Token, big)));

    int received = 0;
    for (;;) {
        auto m = (*stalled)->read();
        if (!m.ok()) break;
        ++received;
        // A full delivery would be "joined", the offer and 40 candidates, 42 messages in all.
        // Stopping at that count keeps the loop from waiting on a connection that was never
        // dropped.
        ASSERT_LT(received, sent + 2) << "everything was buffered for the stalled receiver";
    }
    // At most 39 messages may arrive, and two of them are "joined" and the offer, so at least
    // three candidates were not delivered.
    EXPECT_LT(received, sent);
    ASSERT_TRUE(sender.send(reg("g", 2)));
    EXPECT_EQ(sender.next(10s).Type, "registered") << "the sender is not affected";
}

TEST(SignalServerShareLimit, AConnectionPastItIsToldWhyThenClosed) {
    test::SignalServerProcess server({"-max-shares=3"});
    ASSERT_TRUE(server.ok()) << server.error();
    // This connection's share shows that the limit counts per connection: with it the server holds
    // four shares, yet the sender below still gets its full three.
    SignalClient other(server.wsURL());
    ASSERT_TRUE(other.send(reg("other", 1)));
    const auto kept = other.next();

    SignalClient sender(server.wsURL());
    // Sent without waiting for answers, as the agent does; the last ones may meet a closed
    // connection.
    for (int i = 0; i < 6; ++i) (void)sender.send(reg("f" + std::to_string(i), 1));
    std::vector<SignalMessage> registered;
    for (int i = 0; i < 3; ++i) {
        registered.push_back(sender.next());
        EXPECT_EQ(registered.back().Type, "registered");
    }
    // The fourth register is the first past the limit of 3, and its refusal comes after the three
    // answers.
    const auto refused = sender.next();
    EXPECT_EQ(refused.Type, "error");
    EXPECT_EQ(refused.Error, "слишком много файлов в раздаче: не больше 3 на одно подключение");
    EXPECT_TRUE(sender.waitClosed());
    // No wait is needed: closed_ has been seen, so nothing more can be queued.
    EXPECT_FALSE(sender.nextRaw(0ms).has_value()) << "nothing after the error";

    // Its shares went with it; other connections keep theirs, and a new one starts afresh.
    SignalClient receiver(server.wsURL());
    ASSERT_TRUE(receiver.send(join(registered[0])));
    EXPECT_EQ(receiver.next().Type, "error");
    ASSERT_TRUE(receiver.send(join(kept)));
    EXPECT_EQ(receiver.next().Type, "joined");
    EXPECT_EQ(other.next().Type, "peer_joined");
    SignalClient again(server.wsURL());
    ASSERT_TRUE(again.send(reg("g", 1)));
    EXPECT_EQ(again.next().Type, "registered");
}

TEST_F(SignalServer, ServesTheReceivePageUnderTheSlug) {
    httplib::Client http("127.0.0.1", server.port());
    // No share has this slug or token. The page is served by the shape of the path alone, a single
    // segment with a slash at the end.
    auto page = http.Get("/abcDEF12/?token=xyz");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    // These miss that shape: no segment, no final slash, two segments, or fixed names without a
    // final slash.
    for (const char* path : {"/", "/abc", "/a/b/", "/ws", "/api/state"}) {
        auto r = http.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
    auto post = http.Post("/abc/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// What a TURN server with the shared secret `secret` expects as the credential of `user`.
std::string expectedTurnCredential(const std::string& secret, const std::string& user) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The credential is the Base64 form of an HMAC-SHA1 over the user name, keyed with the secret.
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &n);
    // SHA-1 gives 20 bytes, which Base64 turns into 28 characters, and EVP_EncodeBlock adds a zero
    // byte, so 29 of the 64 are used. The returned length leaves out that zero byte.
    unsigned char b64[64];
    const int len = EVP_EncodeBlock(b64, mac, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

// The ice servers of a "registered" and of a "joined" from a server started with `args`.
std::pair<std::vector<IceServerDTO>, std::vector<IceServerDTO>> handedOut(const std::vector<std::string>& args) {
    test::SignalServerProcess server{args};
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    // After a failure here the function runs on and the callers' size checks stop the test.
    EXPECT_TRUE(server.ok()) << server.error();
    SignalClient sender(server.wsURL());
    EXPECT_TRUE(sender.send(reg("a.bin", 1)));
    auto a = sender.next();
    SignalClient receiver(server.wsURL());
    EXPECT_TRUE(receiver.send(join(a)));
    auto j = receiver.next();
    EXPECT_EQ(j.Type, "joined");
    return {a.IceServers, j.IceServers};
}

// The tests rely on this order: entry 0 is the STUN server, which gets no credentials, and entries
// 1 and 2 are the TURN ones.
const char* kIceList = "stun:203.0.113.3:3478,turn:203.0.113.3:3478?transport=tcp,turns:turn.example.org:5349";

TEST(SignalServerTurnCredentials, FixedCredentialsGoWithEveryTurnUrlOnly) {
    auto [registered, joined] = handedOut({"-ice", kIceList, "-ice-user", "alice", "--ice-credential=s3cret"});
    for (const auto& list : {registered, joined}) {
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].Username, "");
        EXPECT_EQ(list[0].Credential, "");
        for (std::size_t i : {1u, 2u}) {
            EXPECT_EQ(list[i].Username, "alice") << list[i].URLs[0];
            EXPECT_EQ(list[i].Credential, "s3cret") << list[i].URLs[0];
        }
    }
}

TEST(SignalServerTurnCredentials, SharedSecretMakesTwelveHourCredentialsPerConnection) {
    // The non-ASCII letters and the space check that the secret passes through the command line
    // and into the HMAC byte for byte.
    const std::string secret = "общий secret";
    auto [registered, joined] = handedOut({"-ice", kIceList, "-turn-secret", secret});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::set<std::string> users;
    for (const auto& list : {registered, joined}) {
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].Username, "") << "a STUN server takes no credentials";
        EXPECT_EQ(list[1].Username, list[2].Username) << "one set per connection";
        const std::string& user = list[1].Username;
        const auto colon = user.find(':');
        ASSERT_NE(colon, std::string::npos) << user;
        const long long expiry = std::stoll(user.substr(0, colon));
        // The user name is the expiry in Unix seconds, a colon and a random part. At 1700000000
        // the expiry would be 1700043200, which is 43200 seconds later. The minute of tolerance
        // covers the time between the server's clock reading and this one.
        EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now + 12 * 3600), 60.0) << user;
        EXPECT_GE(user.size() - colon - 1, 8u) << "a random part: " << user;
        EXPECT_EQ(list[1].Credential, expectedTurnCredential(secret, user));
        EXPECT_EQ(list[2].Credential, list[1].Credential);
        users.insert(user);
    }
    EXPECT_EQ(users.size(), 2u) << "the sender and the receiver get credentials of their own";
}

test::ChildOptions mergedOutput() {
    test::ChildOptions o;
    // With both streams merged, the checks hold whichever of them a message is written to.
    o.mergeStderr = true;
    return o;
}

TEST(SignalServerOptions, HelpUnknownOptionAndBusyPort) {
    test::ChildProcess help;
    ASSERT_TRUE(help.start(test::builtProgram("oskelo-signal"), {"-h"}, mergedOutput()));
    const std::string usage = help.readAll(5s);
    EXPECT_NE(usage.find("-listen"), std::string::npos);
    EXPECT_NE(usage.find("-max-shares int"), std::string::npos);
    EXPECT_NE(usage.find("(default 100000)"), std::string::npos) << usage;
    EXPECT_EQ(help.wait(5s), 0);

    const std::vector<std::vector<std::string>> refused = {
        {"-port", "1"}, {"-max-shares", "0"}, {"-max-shares=ten"}, {"-max-shares", "-5"}, {"-max-shares"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        test::ChildProcess bad;
        ASSERT_TRUE(bad.start(test::builtProgram("oskelo-signal"), args, mergedOutput()));
        // The option name is cut at the equals sign, so "-max-shares=ten" is looked up as
        // "-max-shares". Without an equals sign find returns npos and substr keeps the whole
        // argument.
        EXPECT_NE(bad.readAll(5s).find(args[0].substr(0, args[0].find('='))), std::string::npos);
        EXPECT_EQ(bad.wait(5s), 2);
    }

    // TURN credentials come as a user name with a password, or as a shared secret alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-ice-user", "alice"}, {"-ice-credential", "x"},
          {"-turn-secret", "x", "-ice-user", "a", "-ice-credential", "b"}, {"-turn-secret="}}) {
        test::ChildProcess refused;
        ASSERT_TRUE(refused.start(test::builtProgram("oskelo-signal"), args, mergedOutput()));
        const std::string out = refused.readAll(5s);
        const std::string firstLine = out.substr(0, out.find('\n'));
        // Only the first line is searched, so an option name that appears further down in the
        // output cannot satisfy the check.
        EXPECT_NE(firstLine.find(args[0].substr(0, args[0].find('='))), std::string::npos) << out;
        EXPECT_EQ(refused.wait(5s), 2) << args[0];
    }

    test::SignalServerProcess first;
    ASSERT_TRUE(first.ok());
    test::ChildProcess busy;
    // The first server still holds this address, so the second cannot listen on it. That failure
    // exits with 1, unlike the 2 for a bad command line.
    ASSERT_TRUE(busy.start(test::builtProgram("oskelo-signal"), {"--listen=" + first.address()}, mergedOutput()));
    EXPECT_NE(busy.readAll(5s).find("listen"), std::string::npos);
    EXPECT_EQ(busy.wait(5s), 1);
}

}  // namespace
}  // namespace oskelo
