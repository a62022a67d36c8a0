#include "platform/tooltip_fit.h"

namespace oskelo {

std::string fitUtf16Units(const std::string& utf8, std::size_t maxUnits) {
    std::size_t units = 0, i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t len = 1;
        if (lead >= 0xF0 && lead < 0xF8) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        if (len > 1) {
            // A sequence cut short or with a stray byte inside counts as its lead byte alone.
            bool whole = i + len <= utf8.size();
            for (std::size_t k = 1; whole && k < len; ++k)
                whole = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
            if (!whole) len = 1;
        }
        const std::size_t need = len == 4 ? 2 : 1;
        if (units + need > maxUnits) break;
        units += need;
        i += len;
    }
    return utf8.substr(0, i);
}

}  // namespace oskelo
