// Clipboard writer facility: plain Unicode text.
#pragma once

#include <string>

#include "base/result.h"

namespace oskelo {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Status init() = 0;  // once per process; result ignored by start-up
    virtual Status writeText(const std::string& text) = 0;
};

}  // namespace oskelo
