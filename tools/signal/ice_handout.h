// The ICE servers the signaling server hands to each connection that registers or joins: the -ice
// URLs, with fixed TURN credentials or, given a shared secret, fresh time-limited ones for every
// hand-out in the form TURN servers check with a shared secret (user name "expiry:random",
// credential base64(HMAC-SHA1(secret, user name))). Immutable after construction: any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/signal_message.h"

namespace oskelo::signal {

// How long time-limited TURN credentials stay valid.
inline constexpr std::chrono::hours kTurnCredentialLife{12};

struct TurnAuth {
    std::string user, credential;  // fixed credentials for every turn:/turns: URL
    std::string secret;            // non-empty: time-limited credentials instead
};

bool isTurnUrl(const std::string& url);  // turn: or turns:, in any letter case

// base64(HMAC-SHA1(secret, user)): the credential of a time-limited TURN user name.
std::string turnSecretCredential(const std::string& secret, const std::string& user);

class IceHandout {
public:
    using Clock = std::chrono::system_clock;
    IceHandout(std::vector<IceServerDTO> servers = {}, TurnAuth auth = {},
               std::function<Clock::time_point()> now = Clock::now);

    // The list for one connection; with a secret every call makes new credentials.
    std::vector<IceServerDTO> forConnection() const;

private:
    std::vector<IceServerDTO> servers_;
    TurnAuth auth_;
    std::function<Clock::time_point()> now_;
};

}  // namespace oskelo::signal
