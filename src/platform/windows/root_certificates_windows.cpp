// wincrypt.h defines names that OpenSSL also uses; OpenSSL's headers, included after it, take
// those names back.
#include <windows.h>
#include <wincrypt.h>

#include "platform/windows/root_certificates_windows.h"

#include <openssl/x509.h>

namespace oskelo::win {

int addWindowsRootCertificates(X509_STORE* store) {
    if (!store) return 0;
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (!roots) return 0;
    int added = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c;
         c = CertEnumCertificatesInStore(roots, c)) {
        const unsigned char* der = c->pbCertEncoded;
        X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
        if (!cert) continue;  // a form OpenSSL cannot read is left out
        if (X509_STORE_add_cert(store, cert) == 1) ++added;  // one already there is refused harmlessly
        X509_free(cert);
    }
    CertCloseStore(roots, 0);
    return added;
}

}  // namespace oskelo::win
