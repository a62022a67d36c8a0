// Writes ICO file images: square 32-bit pictures with an alpha channel and an all-zero mask.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/icon_picture.h"

namespace oskelo {

// One image of an ICO file: its side in pixels (1 to 255) and its pixel kinds in the order of
// drawIconPicture.
struct IcoImage {
    int size = 0;
    std::vector<IconPixel> pixels;
};

// The whole file: ICONDIR, one ICONDIRENTRY per image, then per image its BITMAPINFOHEADER
// (height doubled for pixels and mask), the pixels and the mask; every value little-endian.
std::vector<std::uint8_t> icoFile(const std::vector<IcoImage>& images);

// The icon at each of the given sizes, drawn by drawIconPicture.
std::vector<std::uint8_t> iconFileAtSizes(const std::vector<int>& sizes);

}  // namespace oskelo
