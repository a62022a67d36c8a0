/*
 * Builds the ICE server list for one connection and fills in TURN credentials where an entry needs
 * them. forConnection copies the configured list, settles one user name and credential for the
 * call, and writes them into the entries with a URL that isTurnUrl recognises. The stored list
 * stays as configured.
 */
#include "signal/ice_handout.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/ascii_case.h"
#include "signal/random_ids.h"

namespace oskelo::signal {

namespace {

// Random part of a time-limited user name: 72 bits keep two hand-outs of one second apart.
constexpr std::size_t kUserRandomBytes = 9;

}  // namespace

bool isTurnUrl(const std::string& url) {
    const std::string lower = toLowerAscii(url);
    return lower.starts_with("turn:") || lower.starts_with("turns:");
}

std::string turnSecretCredential(const std::string& secret, const std::string& user) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &macLen);
    // EVP_EncodeBlock also writes a closing NUL, hence the + 1: a 20-byte SHA-1 MAC needs 28
    // characters and gets 29, then the resize drops the NUL.
    std::string out(4 * ((macLen + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(macLen));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

IceHandout::IceHandout(std::vector<IceServerDTO> servers, TurnAuth auth, std::function<Clock::time_point()> now)
    : servers_(std::move(servers)), auth_(std::move(auth)), now_(std::move(now)) {}

std::vector<IceServerDTO> IceHandout::forConnection() const {
    std::vector<IceServerDTO> out = servers_;
    if (auth_.secret.empty() && auth_.user.empty() && auth_.credential.empty()) return out;
    std::string user = auth_.user, credential = auth_.credential;
    if (!auth_.secret.empty()) {
        const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
            (now_() + kTurnCredentialLife).time_since_epoch());
        // At clock second 1000 this gives "44200:" (1000 + 43200) and 12 random characters; the
        // credential below signs exactly this text.
        user = std::to_string(expiry.count()) + ":" + randomUrlSafe(kUserRandomBytes);
        credential = turnSecretCredential(auth_.secret, user);
    }
    for (auto& s : out) {
        bool turn = false;
        for (const auto& u : s.URLs) turn = turn || isTurnUrl(u);
        if (!turn) continue;
        s.Username = user;
        s.Credential = credential;
    }
    return out;
}

}  // namespace oskelo::signal
