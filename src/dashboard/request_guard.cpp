#include "dashboard/request_guard.h"

#include <string>

namespace oskelo::dashboard {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool isOwnHost(std::string_view host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
        return false;
    std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || equalsIgnoreCase(name, "localhost");
}

bool isForeignRequest(const RequestHeaders& h, int port) {
    if (equalsIgnoreCase(h.secFetchSite, "cross-site")) return true;
    if (!h.hasOrigin) return false;
    const std::string_view scheme = "http://";
    if (h.origin.size() <= scheme.size() || !equalsIgnoreCase(h.origin.substr(0, scheme.size()), scheme))
        return true;
    return !isOwnHost(h.origin.substr(scheme.size()), port);
}

}  // namespace oskelo::dashboard
