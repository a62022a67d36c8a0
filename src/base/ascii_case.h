// Letter case in protocol texts (header values, host names, message and description types,
// file-name suffixes): only A-Z and a-z pair up; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <locale>
#include <string>
#include <string_view>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

namespace oskelo {

inline bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

inline bool endsWithIgnoreAsciiCase(std::string_view s, std::string_view suffix) {
    return boost::algorithm::iends_with(s, suffix, std::locale::classic());
}

inline std::string toLowerAscii(std::string_view s) {
    return boost::algorithm::to_lower_copy(std::string(s), std::locale::classic());
}

}  // namespace oskelo
