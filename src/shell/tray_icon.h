// The notification-area icon: the 16-pixel picture as a complete ICO file image (1150 bytes).
// Pure, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace oskelo {

std::vector<std::uint8_t> generateTrayIcon();

}  // namespace oskelo
