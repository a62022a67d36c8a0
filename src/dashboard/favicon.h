// The pages' site icon: a 32-pixel ICO file of the application's picture (a green disc with a
// white arrow pointing up), drawn once on first use.
#pragma once

#include <string>
#include <string_view>

namespace oskelo {

std::string_view faviconIco();

// The page with every "%FAVICON%" replaced by the icon as a data: URL.
std::string withFavicon(std::string_view page);

}  // namespace oskelo
