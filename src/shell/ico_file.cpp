/*
 * Lays out an ICO file in two passes over the same images. The first writes the directory, whose
 * entries must already name the size and place of data not yet written; the second appends that
 * data in the same order. Both take their sizes from pixelAndMaskBytes, so directory and data
 * agree as long as an image carries size × size pixels.
 */
#include "shell/ico_file.h"

#include <cstddef>

namespace oskelo {

namespace {

constexpr std::uint32_t kIconDirSize = 6;
constexpr std::uint32_t kDirEntrySize = 16;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint16_t kBitsPerPixel = 32;

// Low byte first: 0x0102 goes out as 02 01. Bits above the lower 16 are dropped by the casts.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Mask rows hold one bit per pixel, each row filled up to a multiple of 32 bits.
std::uint32_t maskRowBytes(int size) { return ((static_cast<std::uint32_t>(size) + 31) / 32) * 4; }

// At 16 pixels: 16 × 16 × 4 = 1024 bytes of colour plus 16 mask rows of 4 bytes, 1088 together.
std::uint32_t pixelAndMaskBytes(int size) {
    const auto s = static_cast<std::uint32_t>(size);
    return s * s * 4 + maskRowBytes(size) * s;
}

}  // namespace

std::vector<std::uint8_t> icoFile(const std::vector<IcoImage>& images) {
    std::vector<std::uint8_t> out;
    const auto count = static_cast<std::uint32_t>(images.size());
    put16(out, 0);  // reserved
    put16(out, 1);  // resource type: icon
    put16(out, count);

    // Image data begins right after the last directory entry. One 16-pixel image starts at 6 + 16
    // = 22 and takes 40 + 1088 bytes, so the file ends at 1150.
    std::uint32_t offset = kIconDirSize + kDirEntrySize * count;
    for (const IcoImage& img : images) {
        const std::uint32_t bytes = kInfoHeaderSize + pixelAndMaskBytes(img.size);
        out.push_back(static_cast<std::uint8_t>(img.size));  // width
        out.push_back(static_cast<std::uint8_t>(img.size));  // height
        out.push_back(0);                                    // palette colours
        out.push_back(0);                                    // reserved
        put16(out, 1);                                       // colour planes
        put16(out, kBitsPerPixel);
        put32(out, bytes);
        put32(out, offset);
        offset += bytes;
    }

    for (const IcoImage& img : images) {
        put32(out, kInfoHeaderSize);
        put32(out, static_cast<std::uint32_t>(img.size));      // width
        put32(out, static_cast<std::uint32_t>(img.size) * 2);  // colour image and mask together
        put16(out, 1);                                         // colour planes
        put16(out, kBitsPerPixel);
        put32(out, 0);  // uncompressed
        put32(out, pixelAndMaskBytes(img.size));
        put32(out, 0);  // horizontal resolution
        put32(out, 0);  // vertical resolution
        put32(out, 0);  // palette colours used
        put32(out, 0);  // important colours
        for (IconPixel p : img.pixels) {
            auto bgra = iconPixelBgra(p);
            out.insert(out.end(), bgra.begin(), bgra.end());
        }
        // Transparency is in the alpha bytes; the zero mask must still be written because the
        // directory counted its bytes.
        out.insert(out.end(), static_cast<std::size_t>(maskRowBytes(img.size)) * img.size, 0);
    }
    return out;
}

std::vector<std::uint8_t> iconFileAtSizes(const std::vector<int>& sizes) {
    std::vector<IcoImage> images;
    for (int s : sizes) images.push_back({s, drawIconPicture(s)});
    return icoFile(images);
}

}  // namespace oskelo
