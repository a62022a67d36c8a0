/*
 * Generates a throwaway P-256 certificate and runs a blocking TLS WebSocket server with it on one
 * thread. The constructor loads the certificate, binds a loopback port and only then starts the
 * thread, so port() is usable at once. Each connection goes through TCP accept, TLS handshake,
 * WebSocket upgrade, one echoed message and a last read before the next one is accepted. The
 * requested server name is written on the server thread and read by the test, so m_ guards it.
 */
#include "support/tls_echo_server.h"

#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace oskelo::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

SelfSigned makeSelfSigned() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 counts versions from zero: 2 means v3, which extensions need.
    X509_set_version(x, 2);
    // A serial and a subject of its own: a certificate store may hold several of these at once
    // (tests run in parallel), and looks certificates up by subject and by issuer and serial.
    const long serial = static_cast<long>(std::random_device{}() & 0x7fffffff);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from a minute ago, so a small clock difference does not make it "not yet valid", until
    // an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    const std::string subject = "localhost test " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(x, key, EVP_sha256());
    auto toText = [](BIO* b) {
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // The bytes belong to the BIO, so they are copied before it is freed.
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    SelfSigned out{toText(cb), toText(kb)};
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

struct TlsEchoServer::State {
    asio::io_context ioc;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{ioc};
};

TlsEchoServer::TlsEchoServer(const SelfSigned& cert) : state_(std::make_unique<State>()) {
    state_->ctx.use_certificate_chain(asio::buffer(cert.certPem));
    state_->ctx.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(state_->ctx.native_handle(), +[](SSL* ssl, int*, void* arg) {
        const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto* self = static_cast<TlsEchoServer*>(arg);
        std::lock_guard lk(self->m_);
        // n is null when the client sent no name; the stored name then becomes empty.
        self->serverName_ = n ? n : "";
        return SSL_TLSEXT_ERR_OK;
    });
    SSL_CTX_set_tlsext_servername_arg(state_->ctx.native_handle(), this);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    // Port 0 lets the system choose, so the number is known only after the bind.
    port_ = state_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

TlsEchoServer::~TlsEchoServer() {
    stopping_ = true;
    // Wakes the blocked accept with a connection of our own; the loop then sees stopping_.
    boost::system::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    wake.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, ec);
    // run() comes back to accept only after the current client has gone, so this join waits for
    // that client too.
    thread_.join();
}

std::string TlsEchoServer::serverName() {
    std::lock_guard lk(m_);
    return serverName_;
}

void TlsEchoServer::run() {
    for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket sock(state_->ioc);
        state_->acceptor.accept(sock, ec);
        if (ec || stopping_) return;
        websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(sock), state_->ctx);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake, for instance with a client that rejects the certificate, ends only
        // this connection.
        if (ec) continue;
        ws.accept(ec);
        if (ec) continue;
        boost::beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) continue;
        // The echo goes out as text even if the message came in as binary.
        ws.text(true);
        ws.write(buf.data(), ec);
        ws.read(buf, ec);  // until the client goes away
    }
}

}  // namespace oskelo::test
