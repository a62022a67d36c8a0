// Share links: the service's base address, the share's slug and its token.
#pragma once

#include <string>

namespace oskelo {

// base (every trailing "/" removed) + "/" + slug + "/?token=" + token, or, without a slug,
// base + "/?token=" + token. Slug and token are inserted as they came, unescaped.
std::string buildShareLink(const std::string& baseURL, const std::string& slug,
                           const std::string& token);

}  // namespace oskelo
