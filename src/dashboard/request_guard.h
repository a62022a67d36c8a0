// Keeps other web sites away from the loopback API: the page is only reachable under its own
// address (no DNS rebinding), and actions only from its own origin (no cross-site requests).
#pragma once

#include <string_view>

namespace oskelo::dashboard {

struct RequestHeaders {
    std::string_view host;
    bool hasOrigin = false;
    std::string_view origin;
    bool hasSecFetchSite = false;
    std::string_view secFetchSite;
};

// Host must be 127.0.0.1:port or localhost:port (letter case of the name ignored).
bool isOwnHost(std::string_view host, int port);

// For requests that act: refused when an Origin is sent and is not the dashboard's own, or when
// the browser marks the request as anything but same-origin.
bool isForeignRequest(const RequestHeaders& h, int port);

}  // namespace oskelo::dashboard
