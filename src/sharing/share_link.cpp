/*
 * Joins the parts as plain text: base "host//", slug "s" and token "t" give "host/s/?token=t".
 */
#include "sharing/share_link.h"

namespace oskelo {

std::string buildShareLink(const std::string& baseURL, const std::string& slug,
                           const std::string& token) {
    std::string link = baseURL;
    while (!link.empty() && link.back() == '/') link.pop_back();
    if (!slug.empty()) {
        link += '/';
        link += slug;
    }
    link += "/?token=";
    link += token;
    return link;
}

}  // namespace oskelo
