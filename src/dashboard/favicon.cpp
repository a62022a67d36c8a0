/*
 * Loads the icon bytes on the first call and puts them into pages as text. The bytes stay in a
 * function-local static, so the returned view holds until the program exits. Each page carries
 * them base64-encoded in a data: URL, with no second request for the icon.
 */
#include "dashboard/favicon.h"

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "shell/ico_file.h"

namespace oskelo {

std::string_view faviconIco() {
    // The application icon's 32-pixel image, the size browsers show beside a page's title.
    static const std::string icon = [] {
        const std::vector<std::uint8_t> bytes = iconFileAtSizes({32});
        return std::string(bytes.begin(), bytes.end());
    }();
    return icon;
}

std::string withFavicon(std::string_view page) {
    const std::string_view icon = faviconIco();
    // Four characters for each started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes:
    // 10 bytes need 4 * 4 + 1 = 17, cut to 16 below.
    std::string b64(4 * ((icon.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
    b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string url = "data:image/x-icon;base64," + b64;
    constexpr std::string_view kMarker = "%FAVICON%";
    std::string out;
    out.reserve(page.size() + url.size());
    for (std::size_t at = 0;;) {
        const std::size_t hit = page.find(kMarker, at);
        out.append(page.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) return out;
        out += url;
        at = hit + kMarker.size();
    }
}

}  // namespace oskelo
