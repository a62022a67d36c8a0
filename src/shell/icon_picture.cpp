#include "shell/icon_picture.h"

namespace oskelo {

namespace {

constexpr int kGrid = 16;
constexpr double kCentre = 7.5;
constexpr double kDiscLimit = 54;  // squared grid distance beyond which a pixel is clear
constexpr double kEdgeFrom = 46;   // squared grid distance from which the disc is its edge

// Grid cells of the arrow, rows from the bottom: the shaft in columns 7 and 8 of rows 4 to 10,
// the head widening downwards from row 12 to row 9.
bool arrowCell(int c, int r) {
    if (r >= 4 && r <= 10 && (c == 7 || c == 8)) return true;
    switch (r) {
        case 9: return c >= 4 && c <= 11;
        case 10: return c >= 5 && c <= 10;
        case 11: return c >= 6 && c <= 9;
        case 12: return c == 7 || c == 8;
        default: return false;
    }
}

}  // namespace

std::vector<IconPixel> drawIconPicture(int size) {
    std::vector<IconPixel> out;
    if (size <= 0) return out;
    out.reserve(static_cast<std::size_t>(size) * size);
    const double scale = static_cast<double>(size) / kGrid;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            // The pixel's centre in grid units; at 16 pixels exactly the column and row.
            const double x = (c + 0.5) / scale - 0.5;
            const double y = (r + 0.5) / scale - 0.5;
            const double d = (x - kCentre) * (x - kCentre) + (y - kCentre) * (y - kCentre);
            IconPixel kind;
            if (d > kDiscLimit) {
                kind = IconPixel::Clear;
            } else if (arrowCell(c * kGrid / size, r * kGrid / size)) {
                kind = IconPixel::Arrow;
            } else if (d >= kEdgeFrom) {
                kind = IconPixel::Edge;
            } else {
                kind = IconPixel::Fill;
            }
            out.push_back(kind);
        }
    }
    return out;
}

std::array<std::uint8_t, 4> iconPixelBgra(IconPixel kind) {
    switch (kind) {
        case IconPixel::Arrow: return {0xFF, 0xFF, 0xFF, 0xFF};
        case IconPixel::Edge: return {0x66, 0x96, 0x05, 0xFF};
        case IconPixel::Fill: return {0x81, 0xB9, 0x10, 0xFF};
        case IconPixel::Clear: break;
    }
    return {0, 0, 0, 0};
}

}  // namespace oskelo
