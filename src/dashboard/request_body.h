// Decoding of the small JSON bodies of the dashboard's POST routes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace oskelo::dashboard {

// The body is one JSON object (or null) carrying a string key. Only the first JSON value is
// read; other keys are ignored; the key is matched exactly, else in any letter case. A null body
// or a null key gives "". An empty or invalid body, a value that is neither object nor null, or a
// key of another type is an error.
Result<std::string> readStringKey(std::string_view body, std::string_view key);

}  // namespace oskelo::dashboard
