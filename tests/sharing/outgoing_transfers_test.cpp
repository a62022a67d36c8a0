// The offering side of a transfer against real receiving peers on loopback (run in a
// loopback-only network namespace), plus the set-up faults that only a scripted stack can show.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent.h"
#include "fakes/capturing_connection.h"
#include "core/signal_message.h"
#include "fakes/fake_webrtc.h"
#include "platform/host_facilities.h"
#include "platform/webrtc.h"
#include "support/wait_until.h"
#include "platform/websocket_client.h"
#include "sharing/shared_file.h"
#include "sharing/sharing_constants.h"
#include "sharing_session.h"
#include "support/process_usage.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;
using test::CapturingConnection;

// Polls every 5 ms and returns whether the condition came true within the limit, so a caller can
// assert on it. The predicate runs on the test's thread and has to take whatever lock its data
// needs.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 15s) {
    return test::waitUntil(pred, limit, 5ms);
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Varied content
// also exposes lost, doubled or swapped chunks, which a file of one repeated character would hide.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Returns what follows the first `start`, up to the first of the characters in `stopChars`, which
// is a set and not a string to match. "a=ice-ufrag:abcd\r\n" with start "a=ice-ufrag:" gives
// "abcd". With no stop character the rest of the text is returned, and without `start` an empty
// string.
std::string between(const std::string& text, const std::string& start, const std::string& stopChars) {
    auto p = text.find(start);
    if (p == std::string::npos) return "";
    p += start.size();
    return text.substr(p, text.find_first_of(stopChars, p) - p);
}

// A receiving peer on the real stack: answers the offer, asks for the file when the channel
// opens, and keeps every message that arrives.
class TestReceiver {
public:
    using Request = std::pair<bool, std::string>;  // binary flag, bytes
    // The requests go out in list order as soon as the channel opens. A test passes its own list
    // to send wrong requests, or the right one twice.
    explicit TestReceiver(std::vector<Request> onOpenRequests = {{false, "START_TRANSFER"}})
        : requests_(std::move(onOpenRequests)) {}

    // Called on the test server's thread.
    void start(std::function<void(SignalMessage)> toAgent, const std::string& token) {
        auto made = makeLibWebRtc()->createPeerConnection({});
        ASSERT_TRUE(made.ok());
        pc = made.value();
        // The hooks are set before onOffer() applies the remote description, so no candidate or
        // channel can come up before something listens.
        pc->onLocalCandidate([toAgent, token](std::optional<rtc::IceCandidateInit> c) {
            if (!c) return;
            SignalMessage m;
            m.Type = "candidate";
            m.Token = token;
            m.Payload = encodeIceCandidate(*c);
            toAgent(m);
        });
        pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
            // Set before the open hook below sends the request, so the first chunk of the reply
            // finds its handler in place.
            ch->onMessage([this](bool binary, std::string_view data) {
                // Here m is the receiver's mutex, not a message as in the candidate hook above.
                // Everything one message changes is changed under one lock, so a test that sees
                // the "EOF" counted also sees all the bytes that arrived before it.
                std::lock_guard lk(m);
                messages.emplace_back(binary, data.size());
                if (binary)
                    bytes.append(data);
                else
                    texts.emplace_back(data);
                if (!binary && data == "EOF") ++eofs;
            });
            ch->onOpen([this, ch] {
                for (auto& [binary, data] : requests_) {
                    if (binary)
                        (void)ch->sendBinary(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
                    else
                        (void)ch->sendText(data);
                }
            });
            std::lock_guard lk(m);
            channel = ch;
        });
    }

    // The pointer is copied under the lock and used after it is released, so message handlers,
    // which take the same mutex, are not held up by a send.
    void send(const std::string& text) {
        std::shared_ptr<rtc::DataChannel> ch;
        {
            std::lock_guard lk(m);
            ch = channel;
        }
        ASSERT_TRUE(ch);
        ASSERT_TRUE(ch->sendText(text).ok());
    }
    std::size_t received() {
        std::lock_guard lk(m);
        return bytes.size();
    }
    int eofCount() {
        std::lock_guard lk(m);
        return eofs;
    }
    std::shared_ptr<rtc::DataChannel> dataChannel() {
        std::lock_guard lk(m);
        return channel;
    }

    std::shared_ptr<rtc::PeerConnection> pc;
    // Guards the fields below it down to `channel`, which the stack's threads fill while the test
    // reads them. Tests that read them directly have to take it too.
    std::mutex m;
    std::vector<std::pair<bool, std::size_t>> messages;  // binary flag, size, in arrival order
    std::vector<std::string> texts;
    std::string bytes;
    int eofs = 0;
    std::shared_ptr<rtc::DataChannel> channel;

private:
    std::vector<Request> requests_;
};

// Plays the signaling server and the agent's read loop on one thread: offers and candidates the
// agent writes go to the receiver whose ICE user fragment they carry; the receivers' answers
// and candidates go to the agent's answer and candidate steps.
class TestServer {
public:
    explicit TestServer(Agent& agent) : agent_(agent), thread_([this] { loop(); }) {}
    // The flag is set under the lock so that the loop cannot miss the wake-up between testing its
    // condition and going to sleep. The loop looks at stop_ before the queue, so items still
    // queued are dropped.
    ~TestServer() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Both directions only queue the message, so the thread that delivers it never runs the other
    // side's code, and one thread handles everything in order of arrival.
    void fromAgent(SignalMessage m) { push({true, std::move(m)}); }
    void toAgent(SignalMessage m) { push({false, std::move(m)}); }

    // The receiver that takes the next offer.
    void expect(std::shared_ptr<TestReceiver> r) {
        // Has to happen before the agent is told of the peer: an offer that finds no waiting
        // receiver is dropped.
        std::lock_guard lk(m_);
        waiting_.push_back(std::move(r));
    }
    std::vector<SignalMessage> written() {
        std::lock_guard lk(m_);
        return written_;
    }

private:
    struct Item {
        bool fromAgent;
        SignalMessage m;
    };
    void push(Item it) {
        {
            std::lock_guard lk(m_);
            // Copied before the message is moved into the queue. Only the agent's own messages are
            // kept, and written() may show one that the loop has not handled yet.
            if (it.fromAgent) written_.push_back(it.m);
            queue_.push_back(std::move(it));
        }
        cv_.notify_all();
    }

    void loop() {
        for (;;) {
            Item it;
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                // The item is taken out and the lock released before it is handled: onOffer()
                // locks m_ itself, and the receivers' candidate hooks need it to queue.
                it = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!it.fromAgent) {
                if (it.m.Type == "answer") agent_.transfers().handleAnswer(it.m);
                if (it.m.Type == "candidate") agent_.transfers().handleRemoteCandidate(it.m);
                continue;
            }
            if (it.m.Type == "offer") onOffer(it.m);
            if (it.m.Type == "candidate") onCandidate(it.m);
        }
    }

    void onOffer(const SignalMessage& m) {
        std::shared_ptr<TestReceiver> r;
        {
            std::lock_guard lk(m_);
            if (waiting_.empty()) return;
            r = waiting_.front();
            waiting_.pop_front();
        }
        auto desc = decodeSessionDescription(m.Payload);
        ASSERT_TRUE(desc.ok());
        // The token cannot tell two connections of one share apart, since both offers carry it.
        // The ICE user fragment differs for each connection, so it serves as the key that leads
        // later candidates to the right receiver.
        const std::string ufrag = between(desc->sdp, "a=ice-ufrag:", "\r\n");
        r->start([this](SignalMessage a) { toAgent(std::move(a)); }, m.Token);
        ASSERT_TRUE(r->pc->setRemoteDescription(*desc).ok());
        byUfrag_[ufrag] = r;
        // Candidates that came ahead of this offer are added only now, because a peer connection
        // refuses candidates until it has a remote description.
        for (auto& c : held_[ufrag]) (void)r->pc->addIceCandidate(c);
        held_.erase(ufrag);
        auto answer = r->pc->createAnswer();
        ASSERT_TRUE(answer.ok());
        // This starts the receiver's own candidate gathering. Its candidates go through the queue,
        // which this same thread reads only after returning, while the answer below is handed over
        // directly. So the agent has the answer before any of these candidates.
        ASSERT_TRUE(r->pc->setLocalDescription(*answer).ok());
        SignalMessage a;
        a.Type = "answer";
        a.Token = m.Token;
        a.Payload = encodeSessionDescription(*answer);
        agent_.transfers().handleAnswer(a);
    }

    void onCandidate(const SignalMessage& m) {
        auto c = decodeIceCandidate(m.Payload);
        ASSERT_TRUE(c.ok());
        // A candidate line names its connection as "... ufrag abcd ...", which gives "abcd" here,
        // the same value the offer carries in its a=ice-ufrag line.
        const std::string ufrag = between(c->candidate, " ufrag ", " ");
        auto it = byUfrag_.find(ufrag);
        if (it == byUfrag_.end()) {
            // Its offer has not been handled yet: kept under its fragment until onOffer() collects
            // it.
            held_[ufrag].push_back(*c);
            return;
        }
        (void)it->second->pc->addIceCandidate(*c);
    }

    Agent& agent_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::deque<Item> queue_;
    std::vector<SignalMessage> written_;
    std::deque<std::shared_ptr<TestReceiver>> waiting_;
    // This map and held_ need no lock, because only the loop thread touches them.
    std::map<std::string, std::shared_ptr<TestReceiver>> byUfrag_;
    std::map<std::string, std::vector<rtc::IceCandidateInit>> held_;
    // Declared last, so that the queue, the mutex and the maps exist before the thread that uses
    // them starts.
    std::thread thread_;
};

// What the agent reported through its UI hooks. The hooks run on the agent's threads, so both
// lists are written and read under m.
struct Recorded {
    std::mutex m;
    std::vector<std::string> statuses;
    std::vector<std::pair<int, bool>> filesCalls;  // count, file given
    int count(const std::string& s) {
        std::lock_guard lk(m);
        return static_cast<int>(std::count(statuses.begin(), statuses.end(), s));
    }
};

// These have to equal the agent's texts byte for byte, because streamsRunning() counts by them.
// The second is only a prefix, followed by the file's name.
const std::string kOnline = "● Онлайн: готов к работе";
const std::string kSending = "● Отдача: ";

class AgentHarness {
public:
    // Builds an agent but starts no session: tests install a connection through link() and call
    // the transfer steps themselves. The one folder serves for both shared and downloaded files.
    explicit AgentHarness(std::shared_ptr<rtc::WebRtc> rtcFacility) {
        Platform p;
        p.rtc = std::move(rtcFacility);
        AgentSettings s;
        s.wsURL = "ws://127.0.0.1:1/ws";
        s.baseURL = "http://127.0.0.1:1";
        s.watchDir = dir.str();
        s.downloadDir = dir.str();
        agent = std::make_unique<Agent>(std::move(s), std::move(p));
        agent->ui().install({.status = [this](const std::string& text, bool online) {
                                 EXPECT_TRUE(online);
                                 std::lock_guard lk(rec.m);
                                 rec.statuses.push_back(text);
                             },
                             .files = [this](int count, const std::shared_ptr<SharedFile>& f) {
                                 std::lock_guard lk(rec.m);
                                 // Only whether a file was given is noted. Keeping the pointer
                                 // could hold a record alive and spoil the tests that wait for a
                                 // dropped record to expire.
                                 rec.filesCalls.emplace_back(count, f != nullptr);
                             }});
    }

    ~AgentHarness() { closeAll(); }

    // Closes every current peer connection and waits for the streams to end.
    void closeAll() {
        for (auto& f : agent->registry().listFiles()) {
            // The stream and set-up code work on the same record from other threads, so its
            // connection is read under the record's own lock.
            std::lock_guard lk(f->mu);
            if (f->PC) f->PC->close();
        }
        // Streams end within one wait after their connection closed; the agent outlives them.
        EXPECT_TRUE(waitUntil([&] { return streamsRunning() == 0; }, 5s));
    }

    // The inner block closes the file before the record is added, so the content is completely on
    // disk by the time a transfer can open it.
    std::shared_ptr<SharedFile> share(const std::string& name, const std::string& content,
                                      const std::string& token, const std::string& slug = "") {
        auto path = dir.path() / name;
        {
            std::ofstream out(path, std::ios::binary);
            out << content;
        }
        return addRecord(path.string(), name, static_cast<std::int64_t>(content.size()), token, slug);
    }

    // Puts a record straight into the registry without any registration. Neither path nor size is
    // checked, which lets a test share a file that is not there.
    std::shared_ptr<SharedFile> addRecord(const std::string& path, const std::string& name,
                                          std::int64_t size, const std::string& token,
                                          const std::string& slug) {
        auto f = std::make_shared<SharedFile>();
        f->Path = path;
        f->Name = name;
        f->Size = size;
        f->Token = token;
        f->Slug = slug;
        f->AddedAt = std::chrono::system_clock::now();
        agent->registry().adopt(f);
        return f;
    }

    // As the session's read loop does.
    void peerJoined(const std::string& token) { agent->transfers().onPeerJoined(token); }

    // A stream reports one "sending" status when it starts and the idle status when it ends, also
    // when it ends early, so the difference is the number still running. With statuses "sending
    // a", "sending b", idle, the result is 2 - 1 = 1.
    int streamsRunning() {
        std::lock_guard lk(rec.m);
        int sending = 0, ended = 0;
        for (auto& s : rec.statuses) {
            if (s.rfind(kSending, 0) == 0) ++sending;
            if (s == kOnline) ++ended;
        }
        return sending - ended;
    }

    static std::int64_t downloads(SharedFile& f) {
        std::lock_guard lk(f.mu);
        return f.Downloads;
    }

    // Order matters: members are destroyed from the last to the first, so the agent goes before
    // the record its hooks write to and before the folder its files are in.
    test::TempDir dir;
    Recorded rec;
    std::unique_ptr<Agent> agent;
};

// --- real peers ---

class OutgoingTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::allowLoopbackPeers(); }

    void SetUp() override {
        h = std::make_unique<AgentHarness>(makeLibWebRtc());
        server = std::make_unique<TestServer>(*h->agent);
        conn = std::make_shared<CapturingConnection>([this](SignalMessage m) {
            // A message can still come in while TearDown() takes the server away, so the pointer
            // is tested and used under the lock.
            std::lock_guard lk(serverMu);
            if (server) server->fromAgent(std::move(m));
        });
        h->agent->link().install(conn);
    }
    void TearDown() override {
        // Hooks first (they call into the server), then the server thread, then the agent.
        for (auto& r : receivers)
            if (r->pc) r->pc->close();
        h->closeAll();
        std::unique_ptr<TestServer> s;
        {
            std::lock_guard lk(serverMu);
            // Taken out under the lock but destroyed after it. The destructor waits for the loop
            // thread, which may be inside an agent call that writes a message and needs serverMu;
            // joining with the lock held could hang.
            s = std::move(server);
        }
        s.reset();
        h.reset();
    }

    // Call this before peerJoined(), since receivers take offers in the order they were queued.
    // The fixture also keeps the receiver, so that TearDown() can close it.
    std::shared_ptr<TestReceiver> receiver(std::vector<TestReceiver::Request> requests = {{false, "START_TRANSFER"}}) {
        auto r = std::make_shared<TestReceiver>(std::move(requests));
        receivers.push_back(r);
        server->expect(r);
        return r;
    }

    std::unique_ptr<AgentHarness> h;
    std::mutex serverMu;
    std::unique_ptr<TestServer> server;
    std::shared_ptr<CapturingConnection> conn;
    std::vector<std::shared_ptr<TestReceiver>> receivers;
};

TEST_F(OutgoingTransfer, SendsEachSizeAsWholeChunksThenEOF) {
    // Sizes on both sides of the 65536-byte chunk: an empty file sends "EOF" alone, 65536 bytes
    // make exactly one chunk, 65537 make two.
    const std::vector<std::size_t> sizes = {0, 1, 65536, 65537, 3 * 1048576 + 5};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t n = sizes[i];
        SCOPED_TRACE("file of " + std::to_string(n) + " bytes");
        const std::string content = randomBytes(n, static_cast<unsigned>(i));
        const std::string token = "tok" + std::to_string(i);
        auto file = h->share("файл" + std::to_string(i) + ".bin", content, token, "slug" + std::to_string(i));
        auto r = receiver();
        h->peerJoined(token);
        ASSERT_TRUE(waitUntil([&] { return r->eofCount() == 1; })) << "no EOF";
        // A separate wait, because "EOF" can reach the receiver before the agent has counted the
        // download.
        ASSERT_TRUE(waitUntil([&] { return h->downloads(*file) == 1; }));
        std::this_thread::sleep_for(50ms);  // anything after "EOF" would show now

        std::lock_guard lk(r->m);
        EXPECT_TRUE(r->bytes == content);
        // Rounds up. For 65537 bytes it gives 2, with a last chunk of 65537 - 65536 = 1 byte; for
        // 3 MiB and 5 bytes it gives 49, the last of 5 bytes; for an empty file 0. The one message
        // more is "EOF".
        const std::size_t chunks = (n + 65535) / 65536;
        ASSERT_EQ(r->messages.size(), chunks + 1);
        for (std::size_t k = 0; k < chunks; ++k) {
            EXPECT_TRUE(r->messages[k].first);
            EXPECT_EQ(r->messages[k].second, k + 1 < chunks ? 65536u : n - 65536 * (chunks - 1));
        }
        EXPECT_EQ(r->texts, std::vector<std::string>{"EOF"});
    }

    // Every offer and candidate names the share; the stream reported itself, then idle.
    int offers = 0, candidates = 0;
    for (auto& m : server->written()) {
        EXPECT_TRUE(m.Type == "offer" || m.Type == "candidate") << m.Type;
        // Token and slug were made with the same number: "tok3" without its first three characters
        // gives "3", hence "slug3".
        EXPECT_EQ(m.Slug, "slug" + m.Token.substr(3));
        if (m.Type == "offer") {
            ++offers;
            auto d = decodeSessionDescription(m.Payload);
            ASSERT_TRUE(d.ok());
            EXPECT_EQ(d->type, "offer");
        } else {
            ++candidates;
        }
    }
    EXPECT_EQ(offers, static_cast<int>(sizes.size()));
    EXPECT_GE(candidates, offers);
    std::lock_guard lk(h->rec.m);
    // Each file was finished before the next began, so the statuses lie in pairs: file 2 has
    // indexes 4 (sending) and 5 (idle).
    ASSERT_EQ(h->rec.statuses.size(), 2 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(h->rec.statuses[2 * i], kSending + "файл" + std::to_string(i) + ".bin");
        EXPECT_EQ(h->rec.statuses[2 * i + 1], kOnline);
    }
    ASSERT_EQ(h->rec.filesCalls.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // File i was added just before its transfer, so i + 1 files were shared when its download
        // was counted. The call carries no file.
        EXPECT_EQ(h->rec.filesCalls[i].first, static_cast<int>(i + 1));
        EXPECT_FALSE(h->rec.filesCalls[i].second);
    }
}

// The size told at registration is not compared: a file that grew or was emptied since then,
// and stays as it is while it streams, is sent as it is, ends with "EOF" and is counted.
TEST_F(OutgoingTransfer, AFileChangedBeforeItsStreamIsSentWhole) {
    const struct {
        std::int64_t registered;
        std::size_t now;
    } cases[] = {{10, 200000}, {1000, 0}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("registered with " + std::to_string(cases[i].registered) + " bytes, now " +
                     std::to_string(cases[i].now));
        const std::string content = randomBytes(cases[i].now, static_cast<unsigned>(i));
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string token = "t" + std::to_string(i);
        test::writeFile(h->dir.path() / name, content);
        auto file = h->addRecord((h->dir.path() / name).string(), name, cases[i].registered, token, "");
        auto r = receiver();
        h->peerJoined(token);
        ASSERT_TRUE(waitUntil([&] { return r->eofCount() == 1; })) << "no EOF";
        EXPECT_TRUE(waitUntil([&] { return h->downloads(*file) == 1; }));
        std::lock_guard lk(r->m);
        EXPECT_TRUE(r->bytes == content);
    }
}

TEST_F(OutgoingTransfer, OnlyTheExactTextStartsTheStream) {
    const std::string content = randomBytes(70000, 7);
    auto file = h->share("a.bin", content, "t1");
    // Near misses: the right text sent as binary, in lower case, with a trailing space, with a
    // trailing newline, and another word of the protocol.
    auto r = receiver({{true, "START_TRANSFER"}, {false, "start_transfer"}, {false, "START_TRANSFER "},
                       {false, "START_TRANSFER\n"}, {false, "EOF"}});
    h->peerJoined("t1");
    ASSERT_TRUE(waitUntil([&] { return r->dataChannel() != nullptr; }));
    // That nothing comes cannot be waited for, so the test gives a wrongly started stream time to
    // show itself.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(r->received(), 0u);
    EXPECT_EQ(r->eofCount(), 0);
    EXPECT_EQ(h->rec.count(kOnline), 0);

    // Sent on the same channel, which shows that the ignored messages neither closed it nor used
    // up its one start.
    r->send("START_TRANSFER");
    ASSERT_TRUE(waitUntil([&] { return r->eofCount() == 1; }));
    std::lock_guard lk(r->m);
    EXPECT_TRUE(r->bytes == content);
}

TEST_F(OutgoingTransfer, RepeatedStartWhileStreamingIsIgnored) {
    const std::string content = randomBytes(6 * 1048576, 3);
    auto file = h->share("big.bin", content, "t1");
    // Both requests leave together when the channel opens. The file is 96 chunks long, so the
    // second one arrives while the first stream is still running.
    auto r = receiver({{false, "START_TRANSFER"}, {false, "START_TRANSFER"}});
    h->peerJoined("t1");
    ASSERT_TRUE(waitUntil([&] { return r->eofCount() >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r->eofCount(), 1);
    EXPECT_EQ(h->downloads(*file), 1);
    {
        std::lock_guard lk(r->m);
        EXPECT_TRUE(r->bytes == content);
    }

    // The channel stays open after "EOF"; a new request after the end streams the file again.
    r->send("START_TRANSFER");
    ASSERT_TRUE(waitUntil([&] { return r->eofCount() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return h->downloads(*file) == 2; }));
    // The receiver appends whatever arrives, so two full streams make twice the content.
    EXPECT_EQ(r->received(), 2 * content.size());
}

// The number of earlier connections the record still holds for their streams, read under the
// record's lock.
std::size_t keptPeers(SharedFile& f) {
    std::lock_guard lk(f.mu);
    return f.Kept.size();
}

// The next recipient gets the current connection; a stream running on the earlier one finishes
// there, and that connection goes once its recipient closes.
TEST_F(OutgoingTransfer, SecondPeerJoinedLetsTheRunningStreamFinish) {
    const std::string content = randomBytes(16 * 1048576, 5);
    auto file = h->share("big.bin", content, "t1");
    auto first = receiver();
    h->peerJoined("t1");
    // Four chunks of 256 have arrived, so the stream is surely under way but far from done when
    // the second recipient joins.
    ASSERT_TRUE(waitUntil([&] { return first->received() >= 256 * 1024; }));

    auto second = receiver();
    h->peerJoined("t1");
    ASSERT_TRUE(waitUntil([&] { return second->eofCount() == 1 && first->eofCount() == 1; }, 60s));
    EXPECT_TRUE(waitUntil([&] { return h->downloads(*file) == 2; }));
    {
        std::lock_guard lk(first->m);
        EXPECT_TRUE(first->bytes == content);
    }
    {
        std::lock_guard lk(second->m);
        EXPECT_TRUE(second->bytes == content);
    }
    // Both streams reported their own start and end, so neither replaced or restarted the other.
    EXPECT_EQ(h->rec.count(kSending + "big.bin"), 2);
    EXPECT_EQ(h->rec.count(kOnline), 2);

    // The first connection was kept for its stream; its recipient closing lets it go.
    EXPECT_EQ(keptPeers(*file), 1u);
    first->pc->close();
    EXPECT_TRUE(waitUntil([&] { return keptPeers(*file) == 0; }));
    // The close must reach only the first connection; the current one stays usable.
    EXPECT_EQ(second->dataChannel()->state(), rtc::ChannelState::Open);

    // A connection whose stream has ended is closed at once by the next set-up.
    auto third = receiver();
    h->peerJoined("t1");
    EXPECT_TRUE(waitUntil([&] { return second->dataChannel()->state() != rtc::ChannelState::Open; }));
    EXPECT_TRUE(waitUntil([&] { return third->dataChannel() != nullptr; }));
    EXPECT_EQ(keptPeers(*file), 0u);
}

// A new session drops every record: nothing then holds a record's connection, which closes
// and lets its sockets go, also while its recipient stays connected.
TEST_F(OutgoingTransfer, RecordsDroppedByANewSessionReleaseTheirConnections) {
    // The stack's own threads and sockets made once per process are there from the first one.
    auto warmUp = h->share("warm.bin", randomBytes(1000, 1), "warm");
    auto w = receiver();
    h->peerJoined("warm");
    ASSERT_TRUE(waitUntil([&] { return w->eofCount() == 1; }));
    h->agent->registry().resetForSession();
    // The test's own reference has to go as well, or the record and its connection would live on
    // and be counted in the figure below.
    warmUp.reset();
    EXPECT_TRUE(waitUntil([&] { return w->dataChannel()->state() != rtc::ChannelState::Open; }));
    std::this_thread::sleep_for(500ms);
    const int before = test::openHandles();

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        const std::string token = "t" + std::to_string(i);
        // The shared pointer share() returns dies at the end of this statement, so only the agent
        // holds the record. The weak pointer then expires exactly when the agent has let go of it.
        std::weak_ptr<SharedFile> file = h->share("f.bin", randomBytes(100000, i), token);
        auto r = receiver();
        h->peerJoined(token);
        ASSERT_TRUE(waitUntil([&] { return r->eofCount() == 1; }));
        h->agent->registry().resetForSession();
        EXPECT_TRUE(waitUntil([&] { return file.expired(); }));
        EXPECT_TRUE(waitUntil([&] { return r->dataChannel()->state() != rtc::ChannelState::Open; }))
            << "the agent kept its connection";
    }
    // Polled, because sockets close a little after the channel does. One descriptor left behind by
    // each session would end five above the starting figure.
    EXPECT_TRUE(waitUntil([&] { return test::openHandles() <= before; }, 10s))
        << test::openHandles() << " open descriptors (handles on Windows), " << before << " before";
    RecordProperty("descriptors_before", before);
    RecordProperty("descriptors_after", test::openHandles());
}

// The stream's references are the last ones once its record has been dropped: what it queued
// before it let go still arrives, "EOF" included.
TEST_F(OutgoingTransfer, DataQueuedBeforeTheLastReferenceGoesArrivesWhole) {
    const std::string content = randomBytes(16 * 1048576, 11);
    std::weak_ptr<SharedFile> file = h->share("big.bin", content, "t1");
    auto r = receiver();
    h->peerJoined("t1");
    ASSERT_TRUE(waitUntil([&] { return r->received() >= 256 * 1024; }));
    // Drops the registry's reference in mid-stream, with at least 256 KiB of 16 MiB received. From
    // here the record lives only through what the running stream holds.
    h->agent->registry().resetForSession();
    ASSERT_TRUE(waitUntil([&] { return r->eofCount() == 1; }, 30s));
    std::lock_guard lk(r->m);
    EXPECT_TRUE(r->bytes == content) << r->bytes.size() << " of " << content.size() << " bytes";
    EXPECT_TRUE(waitUntil([&] { return file.expired(); }));
}

TEST_F(OutgoingTransfer, PeerThatDiesEndsTheStreamUncounted) {
    const std::string content = randomBytes(16 * 1048576, 9);
    auto file = h->share("big.bin", content, "t1");
    auto r = receiver();
    h->peerJoined("t1");
    ASSERT_TRUE(waitUntil([&] { return r->received() >= 256 * 1024; }));
    r->pc->close();
    const auto closedAt = std::chrono::steady_clock::now();
    // The idle status marks the end of the stream, whether or not it succeeded; the download count
    // below tells the two apart.
    ASSERT_TRUE(waitUntil([&] { return h->rec.count(kOnline) == 1; }, 30s)) << "the stream did not end";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - closedAt);
    RecordProperty("stream_end_ms", static_cast<int>(took.count()));
    EXPECT_EQ(h->downloads(*file), 0);
    std::lock_guard lk(h->rec.m);
    // The files hook goes with a counted download, so a broken stream must not call it.
    EXPECT_TRUE(h->rec.filesCalls.empty());
}

TEST_F(OutgoingTransfer, UnknownTokenOrMissingFileSendsNothing) {
    testing::internal::CaptureStderr();
    // handlePeerJoined() does the set-up on the calling thread, so log and messages can be checked
    // as soon as it returns. A token without a record is passed over without a log line.
    h->agent->transfers().handlePeerJoined("nobody");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(server->written().empty());

    // Deleted after its registration: the recipient gets nothing, not even "EOF".
    auto file = h->addRecord((h->dir.path() / "gone.bin").string(), "gone.bin", 10, "t1", "");
    auto r = receiver();
    h->peerJoined("t1");
    // The channel opens all the same: the missing file matters only once the stream is asked for.
    ASSERT_TRUE(waitUntil([&] { return r->dataChannel() != nullptr; }));
    std::this_thread::sleep_for(400ms);
    {
        std::lock_guard lk(r->m);
        EXPECT_TRUE(r->messages.empty());
    }
    std::lock_guard lk(h->rec.m);
    // Not even the "sending" status appears, so the file is opened before the stream reports
    // itself.
    EXPECT_TRUE(h->rec.statuses.empty());
}

// --- a hostile signaling server ---

class PeerJoinedFlood : public test::SharingSession {
protected:
    static void SetUpTestSuite() { test::allowLoopbackPeers(); }
};

// "peer_joined" as fast as a server can write it, for a shared file and for tokens nobody has,
// and never an answer: set-ups wait at most kMaxWaitingPeersPerFile per token on a few tasks,
// each offer's turn ends at the answer wait limit, so threads and memory stay flat.
TEST_F(PeerJoinedFlood, LeavesThreadsAndMemoryFlat) {
    std::ofstream(watch / "a.bin") << "content";
    makeAgent("https://share.example", makeLibWebRtc());
    agent->transfers().setAnswerWaitLimit(50ms);
    startSession();
    ASSERT_TRUE(waitShared("a.bin"));
    const std::string token = fileNamed("a.bin")->Token;
    auto peerJoined = [&](const std::string& t) { server->send(R"({"type":"peer_joined","token":")" + t + "\"}\n"); };

    // The stack's own threads and memory come with its first connection.
    peerJoined(token);
    ASSERT_TRUE(server->waitCount("offer", 1));
    std::this_thread::sleep_for(1s);
    const int threadsBefore = test::threadCount();
    const long rssBefore = test::residentKib();

    std::atomic<bool> flooding{true};
    std::atomic<int> threadsPeak{0};
    std::thread sampler([&] {
        while (flooding) {
            threadsPeak = std::max(threadsPeak.load(), test::threadCount());
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 20000; ++i) peerJoined(i % 2 ? token : "unknown" + std::to_string(i));
    // Settled once no offer has come for a second.
    std::size_t offers = 0;
    for (;;) {
        std::this_thread::sleep_for(1s);
        const std::size_t now = server->ofType("offer").size();
        if (now == offers) break;
        offers = now;
    }
    flooding = false;
    sampler.join();
    // The last set-ups' threads end a moment after their offers were sent.
    int threadsAfter = test::threadCount();
    for (int i = 0; i < 50 && threadsAfter > threadsBefore + 2; ++i) {
        std::this_thread::sleep_for(100ms);
        threadsAfter = test::threadCount();
    }
    const long rssAfter = test::residentKib();
    RecordProperty("threads_before", threadsBefore);
    RecordProperty("threads_peak", threadsPeak.load());
    RecordProperty("threads_after", threadsAfter);
    RecordProperty("rss_kib_before", static_cast<int>(rssBefore));
    RecordProperty("rss_kib_after", static_cast<int>(rssAfter));
    RecordProperty("offers", static_cast<int>(offers));

    EXPECT_LE(threadsPeak.load(), threadsBefore + 16);
    EXPECT_LE(threadsAfter, threadsBefore + 2);
// AddressSanitizer's quarantine keeps freed memory resident on purpose; ThreadSanitizer's shadow
// memory grows with every page the process touches.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "KiB";
#endif
    // Every offer is for the shared file; the latest set-up still answers.
    EXPECT_GT(offers, 1u);
    for (auto& m : server->ofType("offer")) EXPECT_EQ(m.token, token);
}

// --- faults of the stack, scripted ---

class OutgoingTransferFaults : public ::testing::Test {
protected:
    void SetUp() override {
        rtc = std::make_shared<test::FakeWebRtc>();
        h = std::make_unique<AgentHarness>(rtc);
        conn = std::make_shared<CapturingConnection>([this](SignalMessage m) {
            std::lock_guard lk(m_);
            written.push_back(std::move(m));
        });
        h->agent->link().install(conn);
    }
    std::size_t writtenCount() {
        std::lock_guard lk(m_);
        return written.size();
    }
    int offers() {
        std::lock_guard lk(m_);
        return static_cast<int>(std::count_if(written.begin(), written.end(),
                                              [](const SignalMessage& m) { return m.Type == "offer"; }));
    }
    std::vector<std::string> writtenTypes() {
        std::lock_guard lk(m_);
        std::vector<std::string> types;
        for (auto& m : written) types.push_back(m.Type);
        return types;
    }
    std::shared_ptr<test::FakePeerConnection> made(std::size_t i) {
        std::lock_guard lk(rtc->m);
        return i < rtc->made.size() ? rtc->made[i] : nullptr;
    }
    void answer(const std::string& sdp) {
        SignalMessage a;
        a.Type = "answer";
        a.Token = "tok";
        a.Payload = R"({"type":"answer","sdp":")" + sdp + R"("})";
        h->agent->transfers().handleAnswer(a);
    }
    static std::string remoteSdp(test::FakePeerConnection& pc) {
        std::lock_guard lk(pc.m);
        return pc.remote ? pc.remote->sdp : "";
    }
    static std::size_t remoteCandidates(test::FakePeerConnection& pc) {
        std::lock_guard lk(pc.m);
        return pc.candidates.size();
    }

    std::shared_ptr<test::FakeWebRtc> rtc;
    std::unique_ptr<AgentHarness> h;
    std::shared_ptr<CapturingConnection> conn;
    std::mutex m_;
    std::vector<SignalMessage> written;
};

TEST_F(OutgoingTransferFaults, SetUpFailuresAreLoggedAndSendNoOffer) {
    auto file = h->share("a.txt", "abc", "tok");
    // The log line has to open with date and time, as in "YYYY/MM/DD hh:mm:ss" followed by a
    // space.
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

    rtc->connectionError = "no stack";
    testing::internal::CaptureStderr();
    h->agent->transfers().handlePeerJoined("tok");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(log, prefix)) << log;
    EXPECT_NE(log.find(" [tok] Ошибка PeerConnection: no stack\n"), std::string::npos) << log;
    // One line break means one log line: the failure is not reported a second time further up.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    rtc->connectionError.reset();
    // Runs on each new fake connection before the agent uses it, so the connection is made but its
    // channel is refused.
    rtc->prepare = [](test::FakePeerConnection& pc) { pc.channelError = "no channel"; };
    testing::internal::CaptureStderr();
    h->agent->transfers().handlePeerJoined("tok");
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(log, prefix)) << log;
    EXPECT_NE(log.find(" [tok] Ошибка DataChannel: no channel\n"), std::string::npos) << log;
    {
        std::lock_guard lk(file->mu);
        EXPECT_EQ(file->PC, rtc->made.back());  // the new connection stays on the record
        EXPECT_EQ(file->DC, nullptr);
    }

    // An offer that cannot be made or set: no offer and no log line; the previous peer is closed.
    rtc->prepare = [](test::FakePeerConnection& pc) { pc.localError = "refused"; };
    testing::internal::CaptureStderr();
    h->agent->transfers().handlePeerJoined("tok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The first call made no connection, so made[0] belongs to the second one. It stayed on the
    // record without a channel, and this third set-up closed it.
    EXPECT_EQ(rtc->made[0]->closes, 1);
    EXPECT_EQ(writtenCount(), 0u);
}

TEST_F(OutgoingTransferFaults, AnswerAndCandidateGoToTheCurrentPeer) {
    auto file = h->share("a.txt", "abc", "tok");
    h->agent->transfers().handlePeerJoined("tok");
    ASSERT_EQ(writtenCount(), 1u);
    auto pc = rtc->made.back();

    SignalMessage bad;
    bad.Type = "answer";
    bad.Token = "tok";
    bad.Payload = R"({"type":"nonsense","sdp":"v=0"})";
    h->agent->transfers().handleAnswer(bad);
    // A description of unknown type is refused before it reaches the connection, which goes on
    // waiting for a proper answer.
    EXPECT_FALSE(pc->hasRemoteDescription());

    SignalMessage cand;
    cand.Type = "candidate";
    cand.Token = "tok";
    cand.Payload = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})";
    h->agent->transfers().handleRemoteCandidate(cand);  // before the answer: refused, lost
    SignalMessage ans = bad;
    // The type is accepted in any letter case and stored in lower case, as the last check shows.
    ans.Payload = R"({"type":"ANSWER","sdp":"v=0\r\n"})";
    h->agent->transfers().handleAnswer(ans);
    EXPECT_TRUE(pc->hasRemoteDescription());
    h->agent->transfers().handleRemoteCandidate(cand);
    SignalMessage other = cand;
    other.Token = "unknown";
    h->agent->transfers().handleRemoteCandidate(other);
    std::lock_guard lk(pc->m);
    // Of three candidates one counts: the first came before the answer and the third names a token
    // without a record.
    EXPECT_EQ(pc->candidates.size(), 1u);
    EXPECT_EQ(pc->remote->type, "answer");
}

// Recipients that open one link at once: each "peer_joined" gets its own offer, the next one
// only once the previous offer has been answered and its candidates written (the server hands
// the sender's candidates to the latest receiver), so that each answer meets the connection
// whose offer it answers. The answered connection that the next set-up replaces is kept.
TEST_F(OutgoingTransferFaults, PeerJoinedAtOnceTakeTurnsAndEachAnswerMeetsItsOffer) {
    h->agent->transfers().setAnswerWaitLimit(1s);
    // As the stack may: a candidate gathered at once, before the set-up has written its offer.
    rtc->prepare = [](test::FakePeerConnection& pc) {
        pc.onLocalSet = [](test::FakePeerConnection& self) {
            self.candidateHook.call(rtc::IceCandidateInit{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0});
        };
    };
    auto file = h->share("a.txt", "abc", "tok");
    for (int i = 0; i < 3; ++i) h->peerJoined("tok");
    ASSERT_TRUE(waitUntil([&] { return offers() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return writtenCount() == 2; }));
    EXPECT_EQ(writtenTypes(), (std::vector<std::string>{"offer", "candidate"}));
    auto first = made(0);

    answer("first");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(offers(), 1) << "the next offer before the first one's gathering ended";
    first->candidateHook.call(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return offers() == 2; }));
    auto second = made(1);
    EXPECT_EQ(remoteSdp(*first), "first");
    EXPECT_EQ(first->closes, 0) << "an answered connection was closed before its stream";
    EXPECT_EQ(keptPeers(*file), 1u);

    answer("second");
    answer("stray");  // no offer awaits it
    EXPECT_EQ(remoteSdp(*second), "second");
    EXPECT_EQ(remoteSdp(*first), "first");

    // A remote candidate names only the file: every answered connection not yet connected has it.
    SignalMessage cand;
    cand.Type = "candidate";
    cand.Token = "tok";
    cand.Payload = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})";
    h->agent->transfers().handleRemoteCandidate(cand);
    EXPECT_EQ(remoteCandidates(*first), 1u);
    EXPECT_EQ(remoteCandidates(*second), 1u);
    first->iceHook.call(rtc::IceState::Connected);
    h->agent->transfers().handleRemoteCandidate(cand);
    EXPECT_EQ(remoteCandidates(*first), 1u);
    EXPECT_EQ(remoteCandidates(*second), 2u);

    // The third offer is never answered: at the limit its connection goes, and an answer that
    // comes later reaches no connection.
    second->candidateHook.call(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return offers() == 3; }));
    auto third = made(2);
    EXPECT_EQ(keptPeers(*file), 2u);
    ASSERT_TRUE(waitUntil([&] { return third->closes >= 1; }, 5s));
    answer("late");
    EXPECT_EQ(remoteSdp(*third), "");
    EXPECT_EQ(remoteSdp(*second), "second");
    EXPECT_EQ(offers(), 3);
}

// A file's waiting "peer_joined" are bounded: past the bound they are dropped with one log line
// for the whole run of drops, and each one let in still gets its offer in turn.
TEST_F(OutgoingTransferFaults, PeerJoinedPastTheWaitingBoundAreDroppedWithOneLogLine) {
    auto file = h->share("a.txt", "abc", "tok");
    h->peerJoined("tok");
    ASSERT_TRUE(waitUntil([&] { return offers() == 1; }));
    testing::internal::CaptureStderr();
    for (int i = 0; i < kMaxWaitingPeersPerFile + 5; ++i) h->peerJoined("tok");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(std::string(" [tok] ") + kLogTooManyWaitingPeers + "\n"), std::string::npos) << log;

    for (int n = 1; n <= kMaxWaitingPeersPerFile + 1; ++n) {
        ASSERT_TRUE(waitUntil([&] { return offers() == n; })) << n;
        answer("v=0");
        made(n - 1)->candidateHook.call(std::nullopt);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(offers(), kMaxWaitingPeersPerFile + 1);
}

TEST_F(OutgoingTransferFaults, RefusedEndMarkIsNotCounted) {
    // One byte over a chunk, so the stream sends two chunks before its end mark.
    auto file = h->share("a.bin", std::string(65537, 'x'), "tok");
    h->agent->transfers().handlePeerJoined("tok");
    auto dc = rtc->made.back()->channels.back();
    dc->refuseSendsAfter = 2;  // both chunks go, "EOF" is refused
    // Plays the recipient's request. The stream runs on its own thread, so the test waits for the
    // idle status before it looks at the results.
    dc->fireMessage(false, "START_TRANSFER");
    ASSERT_TRUE(waitUntil([&] { return h->rec.count(kOnline) == 1; }));
    EXPECT_EQ(dc->sent().size(), 2u);
    // Without "EOF" the recipient cannot know that the file is complete, so the download is not
    // counted although every byte was sent.
    EXPECT_EQ(h->downloads(*file), 0);
}

TEST_F(OutgoingTransferFaults, FullBufferWaitsAndEndsWhenTheChannelCloses) {
    auto file = h->share("a.bin", std::string(4 * 65536, 'x'), "tok");
    h->agent->transfers().handlePeerJoined("tok");
    auto dc = rtc->made.back()->channels.back();
    dc->bufferGrowsOnSend = true;
    // One byte above the limit. The fake only adds to this figure as chunks are sent, so the
    // stream stays blocked until the test lowers it.
    dc->buffered = 1048576 + 1;
    dc->fireMessage(false, "START_TRANSFER");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(dc->threshold, 524288u);
    EXPECT_EQ(dc->sent().size(), 0u);  // above 1 MiB nothing is sent
    EXPECT_EQ(h->streamsRunning(), 1);

    // Starts at 983040. The first chunk brings it to 1048576, which is not above the limit, so a
    // second one goes and makes it 1114112; then the stream waits, with two of its four chunks
    // unsent.
    dc->buffered = 1048576 - 65536;  // room for two chunks, then above the limit again
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(dc->sent().size(), 2u);
    // Only the state changes and no event is fired, so the stream has to notice the closed channel
    // by itself when its current wait runs out.
    dc->channelState = rtc::ChannelState::Closed;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return h->streamsRunning() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // one wait of at most 100 ms
    EXPECT_EQ(dc->sent().size(), 2u);
    EXPECT_EQ(h->downloads(*file), 0);
}

}  // namespace
}  // namespace oskelo
