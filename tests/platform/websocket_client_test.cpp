#include "platform/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/one_shot.h"
#include "platform/host_facilities.h"
#include "platform/websocket_proxy.h"
#include "support/raw_ws_server.h"
#include "support/test_support.h"
#include "support/tls_echo_server.h"
#include "support/ws_test_server.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;
using test::WsTestServer;
using test::TlsEchoServer;

const std::vector<std::pair<std::string, std::string>> kAgentHeaders = {
    {"Origin", "https://share.example.org/"}, {"User-Agent", "Mozilla/5.0 Oskelo-Agent/1.0"}};

std::shared_ptr<WebSocketConnection> mustDial(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    auto client = makeBeastWebSocketClient();
    WsDialRequest req;
    req.url = url;
    req.headers = kAgentHeaders;
    req.timeout = timeout;
    auto r = client->dial(req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? *r : nullptr;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(WebSocketClient, HandshakeHeadersAndMessagesBothWays) {
    WsTestServer server;
    auto conn = mustDial(server.url("/ws?x=1"));
    ASSERT_TRUE(conn);
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/ws?x=1");
    EXPECT_EQ(peer->header("Origin"), "https://share.example.org/");
    EXPECT_EQ(peer->header("User-Agent"), "Mozilla/5.0 Oskelo-Agent/1.0");
    EXPECT_EQ(peer->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(peer->header("Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(peer->header("Sec-WebSocket-Extensions"), "");
    EXPECT_EQ(peer->header("Cookie"), "");

    ASSERT_TRUE(conn->writeText("{\"type\":\"join\"}\n", 5s).ok());
    auto got = peer->read();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->binary);
    EXPECT_EQ(got->data, "{\"type\":\"join\"}\n");

    ASSERT_TRUE(peer->send("text"));
    ASSERT_TRUE(peer->send(std::string("\x00\x01", 2), true));
    auto a = conn->read();
    ASSERT_TRUE(a.ok()) << a.error().text;
    EXPECT_FALSE(a->binary);
    EXPECT_EQ(a->data, "text");
    auto b = conn->read();
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->binary);
    EXPECT_EQ(b->data, std::string("\x00\x01", 2));
    conn->close();
    EXPECT_TRUE(peer->waitClosed(5s));
}

TEST(WebSocketClient, RefusedUpgradeCarriesHttpStatus) {
    WsTestServer server;
    server.refuseUpgrades(403);
    auto client = makeBeastWebSocketClient();
    WsDialRequest req;
    req.url = server.url();
    auto r = client->dial(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 403);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(server.handshakes(), 1);
}

TEST(WebSocketClient, DialErrors) {
    auto client = makeBeastWebSocketClient();
    const int port = test::unusedLoopbackPort();
    for (const auto& url : std::vector<std::string>{"http://127.0.0.1:1/ws", "not a url",
                                                    "ws://127.0.0.1:" + std::to_string(port) + "/ws"}) {
        WsDialRequest req;
        req.url = url;
        auto r = client->dial(req);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().code, 0) << url;
    }
}

TEST(WebSocketClient, CloseFromAnotherThreadEndsPendingRead) {
    WsTestServer server;
    auto conn = mustDial(server.url());
    ASSERT_TRUE(conn);
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        conn->close();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = conn->read();
    closer.join();
    EXPECT_FALSE(r.ok());
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_FALSE(conn->read().ok());
    EXPECT_FALSE(conn->writeText("x", 1s).ok());
    EXPECT_FALSE(conn->ping(1s).ok());
    conn->close();  // a second close is harmless
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->waitClosed(5s)) << "closing ends the network connection";
}

TEST(WebSocketClient, PingsPongsAndCloseReplies) {
    WsTestServer server;
    auto conn = mustDial(server.url());
    ASSERT_TRUE(conn);
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);

    ASSERT_TRUE(conn->ping(5s).ok());
    EXPECT_TRUE(peer->waitPings(1, 5s));

    // The client answers the server's ping while it waits in read.
    std::thread reader([&] {
        auto r = conn->read();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->data, "after-ping");
    });
    ASSERT_TRUE(peer->ping("abc"));
    for (int i = 0; i < 250 && peer->pongsReceived() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(peer->pongsReceived(), 1);
    ASSERT_TRUE(peer->send("after-ping"));
    reader.join();

    // A close frame from the server is answered and ends reading.
    auto closing = std::async(std::launch::async, [&] { return conn->read(); });
    ASSERT_TRUE(peer->sendClose(1000));
    auto closed = closing.get();
    ASSERT_FALSE(closed.ok());
    EXPECT_NE(closed.error().text.find("1000"), std::string::npos) << closed.error().text;
    EXPECT_TRUE(peer->waitClosed(5s));
    EXPECT_EQ(peer->pingsReceived(), 1);
}

TEST(WebSocketClient, CloseHandshakeWithAServerThatKeepsTheConnectionEndsWithinASecond) {
    struct Case {
        const char* name;
        int opcode;
        std::string payload;
        int answer;  // the close code the client sends back
    } cases[] = {
        {"close 1000", 0x8, std::string("\x03\xE8", 2), 1000},
        {"close 4001", 0x8, std::string("\x0F\xA1", 2), 4001},
        {"text with invalid UTF-8", 0x1, "{\"type\":\"\xC3\x28\"}", 1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawWsServer server;
        auto accepting = std::async(std::launch::async, [&] { return server.accept(); });
        auto conn = mustDial(server.url());
        ASSERT_TRUE(conn);
        auto peer = accepting.get();
        ASSERT_TRUE(peer);
        auto reading = std::async(std::launch::async, [&] { return conn->read(); });
        ASSERT_TRUE(peer->sendFrame(c.opcode, c.payload));
        auto reply = peer->readFrame(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->opcode, 0x8);
        EXPECT_EQ(reply->closeCode(), c.answer);
        // The server never closes TCP: the client gives up the handshake and closes it itself.
        if (reading.wait_for(5s) != std::future_status::ready) {
            conn->close();  // lets the read end, so the test can
            FAIL() << "the read still waits";
        }
        auto read = reading.get();
        ASSERT_FALSE(read.ok());
        if (c.opcode == 0x8) {
            EXPECT_EQ(read.error().text, "websocket: close " + std::to_string(c.answer));
        }
        EXPECT_TRUE(peer->waitClientClosed(5s));
        EXPECT_FALSE(conn->writeText("x", 1s).ok());
    }
}

TEST(WebSocketClient, WriteDeadlineOnStalledPeerFailsThenEveryWriteFailsAtOnce) {
    WsTestServer server;
    auto conn = mustDial(server.url());
    ASSERT_TRUE(conn);
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    peer->pauseReading();

    const std::string big(1 << 20, 'x');
    Status st;
    for (int written = 0; written < 200 && st.ok(); ++written) st = conn->writeText(big, 300ms);
    ASSERT_FALSE(st.ok()) << "the socket buffers never filled";
    EXPECT_NE(st.error().text.find("timeout"), std::string::npos) << st.error().text;

    const auto start = std::chrono::steady_clock::now();
    auto again = conn->writeText("small", 5s);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, st.error().text);
    auto ping = conn->ping(5s);
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().text, st.error().text);
    EXPECT_LT(secondsSince(start), 1.0);

    // Reading goes on after the failed write.
    ASSERT_TRUE(peer->send("still reading"));
    auto r = conn->read();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->data, "still reading");
    conn->close();
}

TEST(WebSocketClient, DialCancelAndTimeoutAbandonAHangingHandshake) {
    test::SilentTcpServer silent;
    auto client = makeBeastWebSocketClient();
    const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws";

    auto cancel = std::make_shared<OneShot>();
    WsDialRequest req;
    req.url = url;
    req.cancel = cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel->raise();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->dial(req);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_LT(secondsSince(start), 2.0);

    auto raised = std::make_shared<OneShot>();
    raised->raise();
    req.cancel = raised;
    EXPECT_FALSE(client->dial(req).ok());

    WsDialRequest timed;
    timed.url = url;
    timed.timeout = 300ms;
    start = std::chrono::steady_clock::now();
    auto t = client->dial(timed);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().text.find("timeout"), std::string::npos) << t.error().text;
    EXPECT_LT(secondsSince(start), 2.0);
}

// An HTTP CONNECT proxy that sends every tunnel to 127.0.0.1 at the requested port.
class TinyConnectProxy {
public:
    TinyConnectProxy() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    ~TinyConnectProxy() {
        if (!accepted_) {  // wakes the accept with a connection of its own
            tcp::socket wake(io_);
            boost::system::error_code ec;
            wake.connect(acceptor_.local_endpoint(), ec);
        }
        thread_.join();
        boost::system::error_code ec;
        for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
        for (auto& t : pumps_) t.join();
    }
    int port() const { return port_; }
    std::string request() {
        std::lock_guard lk(mu_);
        return request_;
    }

private:
    using tcp = boost::asio::ip::tcp;

    void run() {
        boost::system::error_code ec;
        auto& client = *sockets_.emplace_back(std::make_unique<tcp::socket>(io_));
        acceptor_.accept(client, ec);
        accepted_ = true;
        if (ec) return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && client.read_some(boost::asio::buffer(&c, 1), ec) == 1)
            head.push_back(c);
        {
            std::lock_guard lk(mu_);
            request_ = head;
        }
        auto colon = head.find(':', head.find(' '));
        int port = std::atoi(head.c_str() + colon + 1);
        auto& up = *sockets_.emplace_back(std::make_unique<tcp::socket>(io_));
        up.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
        if (ec) return;
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        boost::asio::write(client, boost::asio::buffer(ok), ec);
        if (ec) return;
        pumps_.emplace_back([&] { pump(client, up); });
        pumps_.emplace_back([&] { pump(up, client); });
    }
    static void pump(tcp::socket& from, tcp::socket& to) {
        char buf[16384];
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
            if (ec || boost::asio::write(to, boost::asio::buffer(buf, n), ec) != n || ec) break;
        }
        to.shutdown(tcp::socket::shutdown_send, ec);
    }
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
    std::vector<std::thread> pumps_;
    std::vector<std::unique_ptr<tcp::socket>> sockets_;  // the run thread's until it is joined
    std::mutex mu_;
    std::string request_;
};

TEST(WebSocketClient, DialsThroughTheEnvironmentsProxy) {
    WsTestServer server;
    TinyConnectProxy proxy;
    test::setEnvironment("HTTP_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
    // The name is only known to the proxy: the client must not look it up itself.
    auto conn = mustDial("ws://signal.invalid:" + std::to_string(server.port()) + "/ws");
    test::unsetEnvironment("HTTP_PROXY");
    ASSERT_TRUE(conn);
    auto peer = server.nextPeer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(conn->writeText("via proxy", 5s).ok());
    auto m = peer->read();
    ASSERT_TRUE(m);
    ASSERT_TRUE(peer->send(m->data));
    auto r = conn->read();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->data, "via proxy");
    const auto req = proxy.request();
    EXPECT_EQ(req.rfind("CONNECT signal.invalid:" + std::to_string(server.port()) + " HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << req;  // user:p@ss
    EXPECT_EQ(peer->header("Host"), "signal.invalid:" + std::to_string(server.port()));
    conn->close();
}

TEST(WebSocketClient, SecureDialChecksTheCertificateAndTheName) {
    const auto cert = test::makeSelfSigned();
    TlsEchoServer server(cert);
    const std::string port = std::to_string(server.port());

    WsDialRequest req;
    req.url = "wss://localhost:" + port + "/ws";
    auto untrusted = makeBeastWebSocketClient()->dial(req);
    ASSERT_FALSE(untrusted.ok()) << "a certificate outside the trusted roots is refused";
    EXPECT_EQ(untrusted.error().code, 0);

    test::TempDir dir;
    const std::string file = (dir.path() / "roots.pem").string();
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(cert.certPem.c_str(), f);
    std::fclose(f);
    test::setEnvironment("SSL_CERT_FILE", file);  // the system's trusted roots, as OpenSSL finds them
    auto client = makeBeastWebSocketClient();
    test::unsetEnvironment("SSL_CERT_FILE");

    auto r = client->dial(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(server.serverName(), "localhost");
    auto conn = *r;
    ASSERT_TRUE(conn->writeText("secret", 5s).ok());
    auto echo = conn->read();
    ASSERT_TRUE(echo.ok()) << echo.error().text;
    EXPECT_EQ(echo->data, "secret");
    conn->close();

    WsDialRequest byAddress;
    byAddress.url = "wss://127.0.0.1:" + port + "/ws";
    auto wrongName = client->dial(byAddress);
    EXPECT_FALSE(wrongName.ok()) << "the certificate does not name 127.0.0.1";
}

TEST(WebSocketProxy, ChoiceFromEnvironment) {
    struct Case {
        bool tls;
        std::string host, port;
        ProxyEnvironment env;
        std::string want;  // "host:port|userinfo", "" for none, "!" for an error
    };
    const ProxyEnvironment both{"http://secure.proxy:3129", "plain.proxy:3128", ""};
    const Case cases[] = {
        {false, "signal.example.org", "80", both, "plain.proxy:3128|"},
        {true, "signal.example.org", "443", both, "secure.proxy:3129|"},
        {true, "signal.example.org", "443", {"", "plain.proxy:3128", ""}, ""},
        {false, "signal.example.org", "80", {"", "", ""}, ""},
        {false, "localhost", "80", both, ""},
        {false, "127.0.0.5", "80", both, ""},
        {false, "::1", "80", both, ""},
        {false, "signal.example.org", "80", {"", "http://u:p@proxy", ""}, "proxy:80|u:p"},
        {false, "signal.example.org", "80", {"", "plain.proxy:3128", "*"}, ""},
        {false, "signal.example.org", "80", {"", "plain.proxy:3128", "other.org, example.org"}, ""},
        {false, "example.org", "80", {"", "plain.proxy:3128", ".example.org"}, "plain.proxy:3128|"},
        {false, "a.example.org", "80", {"", "plain.proxy:3128", ".example.org"}, ""},
        {false, "notexample.org", "80", {"", "plain.proxy:3128", "example.org"}, "plain.proxy:3128|"},
        {false, "Signal.Example.org", "8080", {"", "plain.proxy:3128", "signal.example.org:8080"}, ""},
        {false, "signal.example.org", "80", {"", "plain.proxy:3128", "signal.example.org:8080"}, "plain.proxy:3128|"},
        {false, "10.1.2.3", "80", {"", "plain.proxy:3128", "10.0.0.0/8"}, ""},
        {false, "11.1.2.3", "80", {"", "plain.proxy:3128", "10.0.0.0/8"}, "plain.proxy:3128|"},
        {false, "192.168.1.9", "80", {"", "plain.proxy:3128", "192.168.1.9"}, ""},
        {false, "signal.example.org", "80", {"", "socks5://proxy:1080", ""}, "!"},
    };
    for (const auto& c : cases) {
        auto r = proxyFor(c.tls, c.host, c.port, c.env);
        std::string got;
        if (!r.ok()) {
            got = "!";
        } else if (r.value()) {
            got = r.value()->host + ":" + r.value()->port + "|" + r.value()->userinfo;
        }
        EXPECT_EQ(got, c.want) << c.host << ":" << c.port << " no_proxy=" << c.env.noProxy;
    }
}

}  // namespace
}  // namespace oskelo
