// The certificates that Windows trusts as roots, for OpenSSL: an OpenSSL built for Windows looks
// for roots only in a folder fixed when it was built, which no Windows machine has.
#pragma once

#include <openssl/types.h>

namespace oskelo::win {

// Adds every certificate of the current user's ROOT store (which takes in the machine's) to
// `store`; returns how many were added.
int addWindowsRootCertificates(X509_STORE* store);

}  // namespace oskelo::win
