// The images of an ICO file as the pixmaps a desktop tray takes: ARGB32, network byte order, top
// row first. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace oskelo {

struct ArgbPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;  // width * height * 4 bytes: alpha, red, green, blue
};

// Every image of the file that can be read: 32-bit bitmaps and PNG images. Malformed entries
// are skipped.
std::vector<ArgbPixmap> icoToArgbPixmaps(const std::vector<std::uint8_t>& ico);

// The pixmaps of the ICO file with, for panels that draw icons larger than the file's largest
// image, that image enlarged by whole pixels (each pixel a square block) up to at least
// `minSide` pixels.
std::vector<ArgbPixmap> trayPixmaps(const std::vector<std::uint8_t>& ico, int minSide);

}  // namespace oskelo
