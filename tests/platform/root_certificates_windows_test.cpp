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
#include "support/wait_until.h"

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
        // Wine hands the change to its registry server, which may show it a moment later.
        ok_ = ok_ && test::waitUntil([&] { return visibleInRoots(); }, 10s, 50ms);
    }
    // Removed again from where the user's ROOT store keeps it, the registry key named by its
    // SHA-1 thumbprint (Wine's store view does not delete it).
    ~TrustedRoot() {
        if (!ok_) return;
        PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
        if (!mine) return;
        unsigned char hash[20];
        DWORD size = sizeof hash;
        if (CertGetCertificateContextProperty(mine, CERT_SHA1_HASH_PROP_ID, hash, &size) && size == sizeof hash) {
            std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
            for (unsigned char b : hash) {
                wchar_t hex[3];
                swprintf(hex, 3, L"%02X", b);
                key += hex;
            }
            RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        }
        CertFreeCertificateContext(mine);
    }
    bool ok() const { return ok_; }

    // Listed in the ROOT store that the program reads.
    bool visibleInRoots() const {
        HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
        PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
        bool found = false;
        if (roots && mine) {
            if (PCCERT_CONTEXT c = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr)) {
                found = true;
                CertFreeCertificateContext(c);
            }
        }
        if (mine) CertFreeCertificateContext(mine);
        if (roots) CertCloseStore(roots, 0);
        return found;
    }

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
