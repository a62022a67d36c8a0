// Slugs and tokens for shares, from the system's secure random source.
#pragma once

#include <string>

namespace oskelo::signal {

// `bytes` random bytes written in the URL-safe base64 alphabet without padding: every character may
// stand unescaped in a URL path segment and in a query value.
std::string randomUrlSafe(std::size_t bytes);

inline std::string newToken() { return randomUrlSafe(16); }  // 128 bits, 22 characters
inline std::string newSlug() { return randomUrlSafe(6); }    // 48 bits, 8 characters

}  // namespace oskelo::signal
