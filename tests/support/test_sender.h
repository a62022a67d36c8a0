// The sharing side of one transfer, played by a test with the real WebRTC stack: it makes the
// peer connection and the "file-transfer" channel, sends the offer and its candidates through a
// signaling pipe, applies the receiver's answer and candidates, and streams its content in
// 64 KiB messages ending with "EOF" when the receiver asks with "START_TRANSFER".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/signal_message.h"
#include "platform/webrtc.h"

namespace oskelo::test {

// Deterministic pseudo-random bytes.
std::string makeContent(std::size_t size, std::uint32_t seed = 1);
// SHA-256 as lower-case hex.
std::string sha256Hex(std::string_view data);
std::string sha256OfFile(const std::string& path);

class TestSender {
public:
    using Send = std::function<bool(const SignalMessage&)>;  // must be safe from any thread

    struct Options {
        std::string slug, token;  // put on "offer" and "candidate"
        std::string content;
        // Stop streaming and close the peer connection at once after this many bytes (-1: never).
        std::int64_t abortAfter = -1;
        // Pause this long after each message (slows a stream down for cancel tests).
        std::chrono::milliseconds pacing{0};
        bool sendEof = true;
        // Close only the data channel after this many bytes, the connection staying up (-1: never).
        std::int64_t closeChannelAfter = -1;
        // false: keeps its own candidates and ignores the receiver's, so that the offer and
        // answer are exchanged but the peers never find a path to each other.
        bool shareCandidates = true;
        // Open a second channel too: whichever of the two the receiver asks on carries the
        // content; the other, before that, gets other bytes and "EOF", and is then closed.
        bool decoyChannel = false;
    };

    TestSender(std::shared_ptr<rtc::WebRtc> rtc, Send send, Options opts);
    ~TestSender();

    // Makes the peer connection and channel and sends the offer. Thread-safe with handle,
    // closePeer and the destructor: the test may close the peer while another thread starts it.
    bool start();
    // Applies "answer" and "candidate" messages of the receiver; other types are ignored.
    void handle(const SignalMessage& m);

    std::int64_t sent() const { return sent_; }
    int startRequests() const { return startRequests_; }
    bool decoySent() const { return decoySent_; }
    // True once the stream has ended (after "EOF", or after the abort).
    bool waitStreamed(std::chrono::milliseconds timeout);
    void closePeer();

private:
    void stream(std::shared_ptr<rtc::DataChannel> dc, std::shared_ptr<rtc::DataChannel> decoy);
    void onChannelMessage(const rtc::DataChannel* from, bool binary, std::string_view data);
    std::shared_ptr<rtc::PeerConnection> peer();

    std::shared_ptr<rtc::WebRtc> rtc_;
    Send send_;
    const Options opts_;
    std::atomic<std::int64_t> sent_{0};
    std::atomic<int> startRequests_{0};
    std::atomic<bool> decoySent_{false};
    // Guards the members below; never held while the stack is called, since its hooks take it.
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<rtc::PeerConnection> pc_;
    std::shared_ptr<rtc::DataChannel> dc_;
    std::shared_ptr<rtc::DataChannel> decoy_;
    std::thread streamThread_;
    bool streamed_ = false;
    bool streaming_ = false;
};

}  // namespace oskelo::test
