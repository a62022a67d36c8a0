// A self-signed certificate made on the fly, and a wss server that presents it: it echoes one
// message per connection and records the server name the client asked for.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace oskelo::test {

// A self-signed CA certificate for the name "localhost" (its subject alternative name), as PEM texts.
struct SelfSigned {
    std::string certPem, keyPem;
};

SelfSigned makeSelfSigned();

// Serves wss connections one after another on 127.0.0.1 (its own thread).
class TlsEchoServer {
public:
    explicit TlsEchoServer(const SelfSigned& cert);
    ~TlsEchoServer();
    TlsEchoServer(const TlsEchoServer&) = delete;
    TlsEchoServer& operator=(const TlsEchoServer&) = delete;

    int port() const { return port_; }
    std::string serverName();

private:
    struct State;  // the io context, TLS context and acceptor
    void run();

    std::unique_ptr<State> state_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex m_;
    std::string serverName_;
};

}  // namespace oskelo::test
