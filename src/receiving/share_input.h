// Reading slug and token out of a pasted share link (or the part of it behind the host).
#pragma once

#include <string>
#include <string_view>

namespace oskelo {

struct ShareInput {
    std::string slug;
    std::string token;
};

// Never fails: text that is no usable link gives an empty slug and the trimmed text as token,
// which the caller refuses with its message about the full link.
ShareInput parseShareInput(std::string_view text);

// The text without Unicode white space at either end (invalid UTF-8 is kept as it is).
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace oskelo
