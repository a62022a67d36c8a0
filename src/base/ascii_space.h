// White space in protocol and tool texts: the six ASCII space characters only, so that a
// non-breaking or other Unicode space that belongs to a name is kept.
#pragma once

#include <string_view>

namespace oskelo {

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

inline std::string_view trimAsciiSpace(std::string_view s) {
    const auto b = s.find_first_not_of(kAsciiSpace);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(kAsciiSpace);
    return s.substr(b, e - b + 1);
}

}  // namespace oskelo
