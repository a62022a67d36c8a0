// ICO images as the tray's ARGB32 pixmaps: bitmaps flipped to top row first, PNG images through
// libpng, malformed files read as far as they are sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <png.h>

#include "platform/linux/icon_pixmaps.h"
#include "shell/tray_icon.h"

namespace oskelo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pixel(const ArgbPixmap& p, int x, int y) {
    const auto at = (static_cast<std::size_t>(y) * p.width + x) * 4;
    return Bytes(p.argb.begin() + at, p.argb.begin() + at + 4);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(IconPixmaps, TrayIconBecomesTopDownArgbAndAnEnlargedCopy) {
    const auto pixmaps = trayPixmaps(generateTrayIcon(), 32);
    ASSERT_EQ(pixmaps.size(), 2u);
    const ArgbPixmap& small = pixmaps[0];
    ASSERT_EQ(small.width, 16);
    ASSERT_EQ(small.height, 16);
    // c = 8, r = 3 counted from the bottom: a fill pixel; c = 7, r = 12: the arrow's tip.
    EXPECT_EQ(pixel(small, 8, 15 - 3), (Bytes{0xFF, 0x10, 0xB9, 0x81}));
    EXPECT_EQ(pixel(small, 7, 15 - 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pixel(small, 1, 15 - 5), (Bytes{0xFF, 0x05, 0x96, 0x66}));
    EXPECT_EQ(pixel(small, 0, 0), (Bytes{0, 0, 0, 0}));

    const ArgbPixmap& big = pixmaps[1];
    ASSERT_EQ(big.width, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(pixel(big, x, y), pixel(small, x / 2, y / 2)) << x << "," << y;
}

TEST(IconPixmaps, PngImageIsReadAsArgb) {
    // A 2 × 1 PNG: an opaque red pixel and a half-transparent blue one.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = PNG_FORMAT_RGBA;
    const std::uint8_t rgba[8] = {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0x80};
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba, 0, nullptr));
    Bytes png(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, rgba, 0, nullptr));
    png.resize(size);

    Bytes ico(6 + 16 + png.size(), 0);
    std::copy(png.begin(), png.end(), ico.begin() + 22);
    ico[2] = 1;
    ico[4] = 1;
    ico[6] = 2;
    ico[7] = 1;
    put32(ico, 6 + 8, static_cast<std::uint32_t>(png.size()));
    put32(ico, 6 + 12, 22);

    const auto pixmaps = icoToArgbPixmaps(ico);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].height, 1);
    EXPECT_EQ(pixmaps[0].argb, (Bytes{0xFF, 0xFF, 0, 0, 0x80, 0, 0, 0xFF}));
}

TEST(IconPixmaps, MalformedFilesGiveWhatIsSound) {
    const Bytes good = generateTrayIcon();
    struct Case {
        const char* name;
        Bytes ico;
        std::size_t images;
    };
    Bytes badOffset = good;
    put32(badOffset, 6 + 12, 5000);
    Bytes twoEntriesOneSound = good;
    twoEntriesOneSound[4] = 2;  // the second entry reads the pixel bytes as its header
    Bytes notIcon = good;
    notIcon[2] = 2;  // a cursor file
    const Case cases[] = {
        {"empty", {}, 0},
        {"header only", Bytes(good.begin(), good.begin() + 6), 0},
        {"cut inside the pixels", Bytes(good.begin(), good.begin() + 600), 0},
        {"image offset past the end", badOffset, 0},
        {"not an icon", notIcon, 0},
        {"a garbage second entry", twoEntriesOneSound, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(icoToArgbPixmaps(c.ico).size(), c.images) << c.name;
}

}  // namespace
}  // namespace oskelo
