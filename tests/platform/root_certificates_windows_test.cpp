// Secure WebSocket connections trust what Windows trusts: a certificate put into the user's ROOT
// store is accepted, with no OpenSSL certificate file or folder in the environment.
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/host_facilities.h"
#include "platform/websocket_client.h"
#include "support/tls_echo_server.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

std::vector<unsigned char> derOf(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    std::vector<unsigned char> der;
    if (!x) return der;
    const int n = i2d_X509(x, nullptr);
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
}

HCERTSTORE openUserRoots() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

// The certificate in the current user's ROOT store for the test's length. The store is closed
// after each change: Wine writes a system store's changes out when it is closed.
class TrustedRoot {
public:
    explicit TrustedRoot(const std::string& pem) : der_(derOf(pem)) {
        HCERTSTORE store = openUserRoots();
        if (!store) return;
        ok_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(store, 0);
    }
    ~TrustedRoot() {
        if (!ok_) return;
        HCERTSTORE store = openUserRoots();
        PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
        if (store && mine) {
            if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr))
                CertDeleteCertificateFromStore(found);
        }
        if (mine) CertFreeCertificateContext(mine);
        if (store) CertCloseStore(store, 0);
    }
    bool ok() const { return ok_; }

private:
    std::vector<unsigned char> der_;
    bool ok_ = false;
};

TEST(RootCertificatesWindows, WssTrustsTheWindowsRootStoreAndNothingElse) {
    ASSERT_EQ(std::getenv("SSL_CERT_FILE"), nullptr) << "the test runs without OpenSSL's own roots";
    ASSERT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
    // Made a root before this process first reads the store: Wine reads it once per process.
    const auto trusted = test::makeSelfSigned();
    TrustedRoot root(trusted.certPem);
    ASSERT_TRUE(root.ok()) << GetLastError();

    test::TlsEchoServer server(trusted);
    WsDialRequest req;
    req.url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
    auto r = makeBeastWebSocketClient()->dial(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto conn = *r;
    ASSERT_TRUE(conn->writeText("secret", 5s).ok());
    auto echo = conn->read();
    ASSERT_TRUE(echo.ok()) << echo.error().text;
    EXPECT_EQ(echo->data, "secret");
    conn->close();

    test::TlsEchoServer stranger(test::makeSelfSigned());
    req.url = "wss://localhost:" + std::to_string(stranger.port()) + "/ws";
    EXPECT_FALSE(makeBeastWebSocketClient()->dial(req).ok()) << "a certificate that is no root is refused";
}

}  // namespace
}  // namespace oskelo
