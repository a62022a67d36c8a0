/*
 * Unpacks the images of an ICO file held in memory into top-down ARGB pixmaps and can add an
 * enlarged one. The directory is walked entry by entry, and each image goes to the PNG or the
 * bitmap reader according to its first bytes. A reader that fails costs only its own entry. The
 * enlarged copy is made from the widest image when that is too small for the caller.
 */
#include "platform/linux/icon_pixmaps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <png.h>

namespace oskelo {

namespace {

// Little-endian read without a bounds check: the caller makes sure that four bytes from `at`
// exist.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool readPng(const std::uint8_t* data, std::size_t size, ArgbPixmap& out) {
    png_image image;
    // libpng requires a zeroed structure with the version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    image.format = PNG_FORMAT_ARGB;  // alpha first, then red, green, blue: network-order ARGB32
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // Row stride 0 means rows without padding, which matches the buffer size; no background is
    // given because alpha is kept.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.argb = std::move(pixels);
    return true;
}

// A 32-bit bitmap with its BITMAPINFOHEADER: blue, green, red, alpha rows, bottom row first
// when the height is positive; the height counts the mask too.
bool readBitmap(const std::vector<std::uint8_t>& ico, std::size_t at, std::size_t bytes, ArgbPixmap& out) {
    // The length is tested first, so all header reads below stay inside the entry.
    if (bytes < 40 || le32(ico, at) < 40) return false;
    const auto width = static_cast<std::int32_t>(le32(ico, at + 4));
    const auto height2 = static_cast<std::int32_t>(le32(ico, at + 8));
    if (le16(ico, at + 14) != 32 || le32(ico, at + 16) != 0) return false;
    // The caps keep `need` at or below 1024 * 1024 * 4 bytes, so a forged header cannot ask for a
    // huge buffer.
    if (width <= 0 || width > 1024 || height2 == 0 || std::abs(height2) > 2048) return false;
    const bool bottomUp = height2 > 0;
    // Half of the stored height is the mask: a 32 by 32 icon stores 64, giving 32 rows and 4096
    // bytes of pixels.
    const int height = std::abs(height2) / 2;
    const std::size_t pixelsAt = at + le32(ico, at);
    const std::size_t need = static_cast<std::size_t>(width) * height * 4;
    if (pixelsAt + need > at + bytes) return false;
    out.width = width;
    out.height = height;
    out.argb.resize(need);
    for (int y = 0; y < height; ++y) {
        // In a bottom-up image of 32 rows, output row 0 comes from stored row 31.
        const int srcRow = bottomUp ? height - 1 - y : y;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* s = &ico[pixelsAt + (static_cast<std::size_t>(srcRow) * width + x) * 4];
            std::uint8_t* d = &out.argb[(static_cast<std::size_t>(y) * width + x) * 4];
            d[0] = s[3];
            d[1] = s[2];
            d[2] = s[1];
            d[3] = s[0];
        }
    }
    return true;
}

// Integer division maps each output pixel to its source: with factor 2, columns 0 and 1 both read
// column 0.
ArgbPixmap enlarge(const ArgbPixmap& p, int factor) {
    ArgbPixmap out;
    out.width = p.width * factor;
    out.height = p.height * factor;
    out.argb.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            std::memcpy(&out.argb[(static_cast<std::size_t>(y) * out.width + x) * 4],
                        &p.argb[(static_cast<std::size_t>(y / factor) * p.width + x / factor) * 4], 4);
    return out;
}

}  // namespace

std::vector<ArgbPixmap> icoToArgbPixmaps(const std::vector<std::uint8_t>& ico) {
    std::vector<ArgbPixmap> out;
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return out;
    const std::size_t count = le16(ico, 4);
    for (std::size_t i = 0; i < count; ++i) {
        // A 6-byte header is followed by 16-byte entries, so entry 2 starts at 38. Once one does
        // not fit, no later one can, hence the break.
        const std::size_t e = 6 + 16 * i;
        if (e + 16 > ico.size()) break;
        const std::size_t bytes = le32(ico, e + 8), at = le32(ico, e + 12);
        // `at` is checked first so that the subtraction cannot wrap; at least 8 bytes are needed
        // for the signature comparison.
        if (at > ico.size() || bytes > ico.size() - at || bytes < 8) continue;
        ArgbPixmap p;
        static const std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        const bool ok = std::memcmp(&ico[at], kPngSignature, 8) == 0 ? readPng(&ico[at], bytes, p)
                                                                     : readBitmap(ico, at, bytes, p);
        if (ok) out.push_back(std::move(p));
    }
    return out;
}

std::vector<ArgbPixmap> trayPixmaps(const std::vector<std::uint8_t>& ico, int minSide) {
    auto pixmaps = icoToArgbPixmaps(ico);
    if (pixmaps.empty()) return pixmaps;
    const auto largest = *std::max_element(pixmaps.begin(), pixmaps.end(), [](const auto& a, const auto& b) {
        return a.width < b.width;
    });
    if (largest.width < minSide && largest.width > 0 && largest.height == largest.width) {
        // Rounds up: for minSide 64 and a 48-pixel image, (64 + 47) / 48 is 2, giving 96 pixels.
        // Only square images are enlarged.
        const int factor = (minSide + largest.width - 1) / largest.width;
        pixmaps.push_back(enlarge(largest, factor));
    }
    return pixmaps;
}

}  // namespace oskelo
