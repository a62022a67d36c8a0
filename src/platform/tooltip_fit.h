// Cutting a UTF-8 text to a number of UTF-16 units, for tooltip fields of fixed size. Pure.
#pragma once

#include <cstddef>
#include <string>

namespace oskelo {

// The longest prefix of `utf8` made of whole characters whose UTF-16 form has at most
// `maxUnits` units (a character beyond U+FFFF takes two). Malformed bytes count as one unit each.
std::string fitUtf16Units(const std::string& utf8, std::size_t maxUnits);

}  // namespace oskelo
