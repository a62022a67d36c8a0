// The agent's picture: a green disc with a darker edge and a white arrow pointing up, drawn at
// any size from one geometry laid out on a 16 × 16 grid. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace oskelo {

enum class IconPixel : std::uint8_t { Clear, Arrow, Edge, Fill };

// The kinds of the size × size pixels, bottom row first, each row left to right (the order of a
// bitmap with positive height). At 16 pixels the grid is the picture itself.
std::vector<IconPixel> drawIconPicture(int size);

// Blue, green, red, alpha of one kind.
std::array<std::uint8_t, 4> iconPixelBgra(IconPixel kind);

}  // namespace oskelo
