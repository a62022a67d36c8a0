/*
 * Judges requests by header text alone: isOwnHost compares name and port, and isForeignRequest
 * applies it to the origin once the scheme is removed.
 */
#include "dashboard/request_guard.h"

#include <string>

#include "base/ascii_case.h"

namespace oskelo::dashboard {

bool isOwnHost(std::string_view host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    // Demands at least one character before the port: for port 8080, ":8080" fails and
    // "localhost:8080" leaves localhost.
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
        return false;
    std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || equalsIgnoreAsciiCase(name, "localhost");
}

bool isForeignRequest(const RequestHeaders& h, int port) {
    // Another port of this host is "same-site", and a typed address "none": only the page acts.
    if (h.hasSecFetchSite && !equalsIgnoreAsciiCase(h.secFetchSite, "same-origin")) return true;
    if (!h.hasOrigin) return false;
    const std::string_view scheme = "http://";
    // An Origin of "null" is refused here, being shorter than the scheme.
    if (h.origin.size() <= scheme.size() || !equalsIgnoreAsciiCase(h.origin.substr(0, scheme.size()), scheme))
        return true;
    return !isOwnHost(h.origin.substr(scheme.size()), port);
}

}  // namespace oskelo::dashboard
