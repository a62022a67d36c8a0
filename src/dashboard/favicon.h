// The pages' site icon: the application icon's 32-pixel image as an ICO file,
// drawn once on first use.
#pragma once

#include <string>
#include <string_view>

namespace oskelo {

std::string_view faviconIco();

// The page with every "%FAVICON%" replaced by the icon as a data: URL.
std::string withFavicon(std::string_view page);

}  // namespace oskelo
