/*
 * Plays the sending end of a transfer and makes the content and hashes to check it with. A
 * transfer begins with start(), which sends the offer; handle() then feeds in the receiver's
 * replies, and the first request on a channel launches stream() on its own thread. Stack
 * callbacks, that thread and the test's threads share the peer, the channels and the stream flags
 * under m_. The destructor closes the peer before joining the stream thread.
 */
#include "support/test_sender.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <openssl/evp.h>

namespace oskelo::test {

namespace {
constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kHighWater = 1 << 20;  // the sharing side's flow-control mark
}  // namespace

// The same size and seed give the same bytes on a given machine. For size 10, two 4-byte draws
// fill bytes 0 to 7, then one draw each gives bytes 8 and 9.
std::string makeContent(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::mt19937 gen(seed);
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t v = gen();
        std::memcpy(&out[i], &v, 4);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(gen());
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

// A file that cannot be opened hashes as empty input.
std::string sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sha256Hex(data);
}

TestSender::TestSender(std::shared_ptr<rtc::WebRtc> rtc, Send send, Options opts)
    : rtc_(std::move(rtc)), send_(std::move(send)), opts_(std::move(opts)) {}

TestSender::~TestSender() {
    closePeer();
    std::thread t;
    {
        // The thread is moved out under the lock but joined without it, because stream() takes m_
        // to finish.
        std::lock_guard lk(m_);
        t = std::move(streamThread_);
    }
    if (t.joinable()) t.join();
}

bool TestSender::start() {
    auto made = rtc_->createPeerConnection({});
    if (!made) return false;
    std::shared_ptr<rtc::PeerConnection> pc = *made;
    {
        std::lock_guard lk(m_);
        pc_ = pc;
    }
    pc->onLocalCandidate([this](std::optional<rtc::IceCandidateInit> c) {
        if (!c || !opts_.shareCandidates) return;
        SignalMessage m;
        m.Type = "candidate";
        m.Slug = opts_.slug;
        m.Token = opts_.token;
        m.Payload = encodeIceCandidate(*c);
        send_(m);
    });
    auto made_dc = pc->createDataChannel("file-transfer");
    if (!made_dc) return false;
    std::shared_ptr<rtc::DataChannel> dc = *made_dc;
    std::shared_ptr<rtc::DataChannel> decoy;
    if (opts_.decoyChannel) {
        auto made_decoy = pc->createDataChannel("file-transfer");
        if (!made_decoy) return false;
        decoy = *made_decoy;
    }
    {
        // Stored before the message hooks are set, since onChannelMessage() compares the asking
        // channel with dc_.
        std::lock_guard lk(m_);
        dc_ = dc;
        decoy_ = decoy;
    }
    for (auto& ch : {dc, decoy}) {
        if (!ch) continue;
        ch->setBufferedAmountLowThreshold(kHighWater / 2);
        // The hook holds a raw pointer; a shared one would make the channel keep itself alive.
        ch->onMessage([this, from = ch.get()](bool binary, std::string_view data) { onChannelMessage(from, binary, data); });
    }
    auto offer = pc->createOffer();
    if (!offer || !pc->setLocalDescription(*offer)) return false;
    SignalMessage m;
    m.Type = "offer";
    m.Slug = opts_.slug;
    m.Token = opts_.token;
    m.Payload = encodeSessionDescription(*offer);
    return send_(m);
}

// The channel asked first carries the content; a request on the other is counted only.
void TestSender::onChannelMessage(const rtc::DataChannel* from, bool binary, std::string_view data) {
    if (binary || data != "START_TRANSFER") return;
    // Counted before the streaming_ check, so repeated requests show up in startRequests().
    ++startRequests_;
    std::lock_guard lk(m_);
    if (streaming_) return;
    streaming_ = true;
    auto ch = from == dc_.get() ? dc_ : decoy_;
    auto other = from == dc_.get() ? decoy_ : dc_;
    // stream() sleeps and waits, so it must not run on the callback's thread.
    streamThread_ = std::thread([this, ch, other] { stream(ch, other); });
}

// Returns a shared copy, so the connection outlives the lock while the caller uses it.
std::shared_ptr<rtc::PeerConnection> TestSender::peer() {
    std::lock_guard lk(m_);
    return pc_;
}

void TestSender::handle(const SignalMessage& m) {
    auto pc = peer();
    if (!pc) return;
    if (m.Type == "answer") {
        if (auto d = decodeSessionDescription(m.Payload)) (void)pc->setRemoteDescription(*d);
    } else if (m.Type == "candidate" && opts_.shareCandidates) {
        if (auto c = decodeIceCandidate(m.Payload)) (void)pc->addIceCandidate(*c);
    }
}

void TestSender::stream(std::shared_ptr<rtc::DataChannel> dc, std::shared_ptr<rtc::DataChannel> decoy) {
    if (decoy) {
        // Gives the decoy up to 5 s (500 × 10 ms) to leave the connecting state.
        for (int i = 0; i < 500 && decoy->state() == rtc::ChannelState::Connecting; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string other = makeContent(100000, 99);
        decoySent_ = decoy->sendBinary(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()).ok() &&
                     decoy->sendText("EOF").ok();
        decoy->close();
    }
    const std::string& data = opts_.content;
    std::size_t off = 0;
    bool ok = true;
    while (off < data.size()) {
        // Checked only between messages: with abortAfter 100000, offsets 0 and 65536 pass and the
        // stream stops at 131072. A limit at or past the content's size never triggers, as the
        // loop ends first.
        if (opts_.abortAfter >= 0 && static_cast<std::int64_t>(off) >= opts_.abortAfter) {
            closePeer();
            ok = false;
            break;
        }
        if (opts_.closeChannelAfter >= 0 && static_cast<std::int64_t>(off) >= opts_.closeChannelAfter) {
            dc->close();
            ok = false;
            break;
        }
        // The state test ends the wait when the channel closes with data still queued.
        while (dc->bufferedAmount() > kHighWater && dc->state() == rtc::ChannelState::Open)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::size_t n = std::min(kChunk, data.size() - off);
        if (!dc->sendBinary(reinterpret_cast<const std::uint8_t*>(data.data() + off), n)) {
            ok = false;
            break;
        }
        off += n;
        sent_ = static_cast<std::int64_t>(off);
        if (opts_.pacing.count()) std::this_thread::sleep_for(opts_.pacing);
    }
    if (ok && opts_.sendEof) (void)dc->sendText("EOF");
    // Reached on every way out of the loop, so waitStreamed() also wakes after an abort or a
    // failed send.
    std::lock_guard lk(m_);
    streamed_ = true;
    cv_.notify_all();
}

bool TestSender::waitStreamed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return streamed_; });
}

void TestSender::closePeer() {
    if (auto pc = peer()) pc->close();
}

}  // namespace oskelo::test
