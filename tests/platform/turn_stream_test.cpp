// The ICE library's connection to a TURN server over TCP and TLS (third_party/libjuice's
// turn_stream): a server on loopback writes STUN and ChannelData messages as a TURN server would,
// split at odd places, and reads what the connection sends; over TLS, the certificate and the
// server's name are checked.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/tls_echo_server.h"
#include "turn_stream.h"

namespace oskelo::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string stunMessage() {  // a Binding request with one 4-byte attribute: 28 bytes
    std::string m = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, static_cast<char>(0xA4), 0x42};
    m += "transaction1";
    m += std::string{static_cast<char>(0x80), 0x22, 0x00, 0x04} + "abcd";
    return m;
}
std::string channelData(std::uint16_t channel, const std::string& data) {
    std::string m = {static_cast<char>(channel >> 8), static_cast<char>(channel & 0xFF),
                     static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
    return m + data;
}
std::string padded(std::string m) {
    while (m.size() % 4) m.push_back('\0');
    return m;
}

TEST(WebRtcTurnStream, FrameLengths) {
    struct Case {
        std::string bytes;
        int length;           // on the stream, padding included
        std::size_t message;  // without padding
    } cases[] = {
        {stunMessage(), 28, 28},
        {channelData(0x4000, "hello"), 12, 9},     // padded to 4
        {channelData(0x4FFF, "data"), 8, 8},       // needs no padding
        {channelData(0x4001, ""), 4, 4},
        {std::string("\x40\x00\x00", 3), 0, 0},     // not yet a header
        {std::string("\x00\x01\x00\x06", 4), -1, 0},  // STUN attributes are 4-byte aligned
        {std::string("\x80\x00\x00\x04", 4), -1, 0},  // neither kind (an RTP-like first byte)
        {std::string("\x50\x00\x00\x04", 4), -1, 0},  // beyond the ChannelData range
    };
    for (const auto& c : cases) {
        std::size_t message = 0;
        EXPECT_EQ(_juice_turn_stream_frame_length(c.bytes.data(), c.bytes.size(), &message), c.length);
        if (c.length > 0) {
            EXPECT_EQ(message, c.message);
        }
    }
}

// What the connection hands over, for the test to wait on.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> messages;
    std::vector<turn_stream_state_t> states;

    static void onMessage(void* p, char* data, std::size_t size) {
        auto* r = static_cast<Recorder*>(p);
        std::lock_guard lk(r->m);
        r->messages.emplace_back(data, size);
        r->cv.notify_all();
    }
    static void onState(void* p, turn_stream_state_t s) {
        auto* r = static_cast<Recorder*>(p);
        std::lock_guard lk(r->m);
        r->states.push_back(s);
        r->cv.notify_all();
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s, done);
    }
    bool waitState(turn_stream_state_t s) {
        return waitFor([&] { return !states.empty() && states.back() == s; });
    }
};

addr_record_t loopback(unsigned short port) {
    addr_record_t r{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r.len = sizeof(sockaddr_in);
    r.socktype = SOCK_STREAM;
    return r;
}

// One connection on 127.0.0.1, served by `serve` on a thread of its own.
class OneConnectionServer {
public:
    using Serve = std::function<void(asio::ip::tcp::socket&)>;
    explicit OneConnectionServer(Serve serve) : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            asio::ip::tcp::socket sock(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec) return;
            sock.set_option(asio::ip::tcp::no_delay(true));
            serve(sock);
        });
    }
    ~OneConnectionServer() { wait(); }
    void wait() {  // until `serve` has returned
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Writes `bytes` in pieces of 1, 2, 3, ... bytes, each on its own.
template <class Stream>
void writeSplit(Stream& s, const std::string& bytes) {
    boost::system::error_code ec;
    for (std::size_t at = 0, n = 1; at < bytes.size(); at += n, ++n) {
        asio::write(s, asio::buffer(bytes.data() + at, std::min(n, bytes.size() - at)), ec);
        std::this_thread::sleep_for(2ms);
    }
}

TEST(WebRtcTurnStream, MessagesArriveWholeAcrossReadsAndChannelDataIsPadded) {
    const std::string fromServer = stunMessage() + padded(channelData(0x4000, "hello")) +
                                   channelData(0x4001, "data") + padded(channelData(0x4002, "x"));
    std::string toServer;
    OneConnectionServer server([&](asio::ip::tcp::socket& s) {
        writeSplit(s, fromServer);
        std::string buf(12, '\0');
        boost::system::error_code ec;
        asio::read(s, asio::buffer(buf), ec);
        toServer = buf;
        // Closing ends the connection: the client reports it failed.
    });

    Recorder rec;
    addr_record_t addr = loopback(server.port());
    turn_stream_t* stream = turn_stream_create(&addr, false, "", Recorder::onMessage, Recorder::onState, &rec);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(rec.waitFor([&] { return rec.messages.size() == 4; })) << rec.messages.size() << " messages";
    EXPECT_EQ(rec.messages[0], stunMessage());
    EXPECT_EQ(rec.messages[1], channelData(0x4000, "hello"));  // handed over without its padding
    EXPECT_EQ(rec.messages[2], channelData(0x4001, "data"));
    EXPECT_EQ(rec.messages[3], channelData(0x4002, "x"));

    const std::string out = channelData(0x4000, "12345");
    EXPECT_EQ(turn_stream_send(stream, out.data(), out.size()), static_cast<int>(out.size()));
    const std::string bad = "\x80\x00\x00\x00";
    EXPECT_LT(turn_stream_send(stream, bad.data(), bad.size()), 0) << "no message: refused";
    EXPECT_TRUE(rec.waitState(TURN_STREAM_STATE_FAILED)) << "the server's close is reported";
    server.wait();
    EXPECT_EQ(toServer, padded(out));
    EXPECT_LT(turn_stream_send(stream, out.data(), out.size()), 0) << "nothing is sent once it failed";
    turn_stream_destroy(stream);
}

TEST(WebRtcTurnStream, PeerDataBeyondTheQueueIsDroppedButTransactionsAreNot) {
    std::mutex m;
    std::condition_variable cv;
    bool sent = false, done = false;
    std::size_t channelMessages = 0;
    std::string transaction;
    OneConnectionServer server([&](asio::ip::tcp::socket& s) {
        struct Done {  // however the server ends
            std::mutex& m;
            std::condition_variable& cv;
            bool& done;
            ~Done() {
                std::lock_guard lk(m);
                done = true;
                cv.notify_all();
            }
        } d{m, cv, done};
        {  // reads nothing until the client has sent everything
            std::unique_lock lk(m);
            cv.wait_for(lk, 20s, [&] { return sent; });
        }
        boost::system::error_code ec;
        for (;;) {
            std::string frame(4, '\0');
            if (asio::read(s, asio::buffer(frame), ec) != 4) return;
            std::size_t size = 0;
            const int length = _juice_turn_stream_frame_length(frame.data(), frame.size(), &size);
            if (length < 4) return;
            frame.resize(static_cast<std::size_t>(length));
            if (asio::read(s, asio::buffer(frame.data() + 4, frame.size() - 4), ec) != frame.size() - 4) return;
            if ((frame[0] & 0xC0) == 0) {
                transaction = frame;
                return;
            }
            ++channelMessages;
        }
    });

    Recorder rec;
    addr_record_t addr = loopback(server.port());
    turn_stream_t* stream = turn_stream_create(&addr, false, "", Recorder::onMessage, Recorder::onState, &rec);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(rec.waitState(TURN_STREAM_STATE_CONNECTED));
    const std::string data = channelData(0x4000, std::string(1000, 'd'));
    const std::size_t count = 32 * 1024;  // 32 MB: more than the socket's buffers and the queue
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(turn_stream_send(stream, data.data(), data.size()), static_cast<int>(data.size()));
    const std::string tiny = channelData(0x4000, "");  // 4 bytes: fills the queue to the last byte
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(turn_stream_send(stream, tiny.data(), tiny.size()), 4);
    const std::string request = stunMessage();
    ASSERT_EQ(turn_stream_send(stream, request.data(), request.size()), static_cast<int>(request.size()));
    {
        std::lock_guard lk(m);
        sent = true;
    }
    cv.notify_all();
    {
        std::unique_lock lk(m);
        cv.wait_for(lk, 10s, [&] { return done; });
    }
    turn_stream_destroy(stream);  // closed: a server still waiting for the transaction stops
    server.wait();
    EXPECT_EQ(transaction, request) << "the transaction waited behind the queue";
    EXPECT_GT(channelMessages, 0u);
    EXPECT_LT(channelMessages, count) << "what the queue could not hold was dropped";
}

TEST(WebRtcTurnStream, ARefusedConnectionFails) {
    unsigned short port;
    {
        asio::io_context ioc;
        asio::ip::tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
        port = a.local_endpoint().port();
    }  // closed: nothing listens there now
    Recorder rec;
    addr_record_t addr = loopback(port);
    turn_stream_t* stream = turn_stream_create(&addr, false, "", Recorder::onMessage, Recorder::onState, &rec);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(rec.waitState(TURN_STREAM_STATE_FAILED));
    turn_stream_destroy(stream);
}

TEST(WebRtcTurnStream, TlsChecksTheCertificateAndTheServerName) {
    const SelfSigned cert = makeSelfSigned();  // for the name "localhost"
    TempDir dir;
    const std::string roots = (dir.path() / "roots.pem").string();
    {
        FILE* f = std::fopen(roots.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(cert.certPem.c_str(), f);
        std::fclose(f);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(cert.certPem));
    ctx.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);

    struct Case {
        const char* label;
        bool trusted;
        const char* name;
        bool connects;
    } cases[] = {
        {"a certificate outside the trusted roots", false, "localhost", false},
        {"a trusted certificate for another name", true, "127.0.0.1", false},
        {"a trusted certificate for the name", true, "localhost", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string toServer;
        OneConnectionServer server([&](asio::ip::tcp::socket& s) {
            asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ctx);
            boost::system::error_code ec;
            tls.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            writeSplit(tls, stunMessage() + padded(channelData(0x4000, "hello")));
            std::string buf(12, '\0');
            asio::read(tls, asio::buffer(buf), ec);
            toServer = buf;
        });
        if (c.trusted) setEnvironment("SSL_CERT_FILE", roots);  // the system's roots, as OpenSSL finds them
        Recorder rec;
        addr_record_t addr = loopback(server.port());
        turn_stream_t* stream = turn_stream_create(&addr, true, c.name, Recorder::onMessage, Recorder::onState, &rec);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(rec.waitFor([&] { return !rec.states.empty(); }));
        unsetEnvironment("SSL_CERT_FILE");
        if (!c.connects) {
            EXPECT_EQ(rec.states.front(), TURN_STREAM_STATE_FAILED);
            turn_stream_destroy(stream);
            continue;
        }
        EXPECT_EQ(rec.states.front(), TURN_STREAM_STATE_CONNECTED);
        ASSERT_TRUE(rec.waitFor([&] { return rec.messages.size() == 2; }));
        EXPECT_EQ(rec.messages[0], stunMessage());
        EXPECT_EQ(rec.messages[1], channelData(0x4000, "hello"));
        const std::string out = channelData(0x4003, "abcde");
        EXPECT_EQ(turn_stream_send(stream, out.data(), out.size()), static_cast<int>(out.size()));
        EXPECT_TRUE(rec.waitState(TURN_STREAM_STATE_FAILED));
        server.wait();
        EXPECT_EQ(toServer, padded(out));
        turn_stream_destroy(stream);
    }
}

}  // namespace
}  // namespace oskelo::test
