// The notification-area icon's exact bytes and the executable's icon file made at build time.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "shell/icon_picture.h"
#include "shell/tray_icon.h"

namespace oskelo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The pixels follow a 6-byte file header, a 16-byte directory entry and a 40-byte bitmap header: 6
// + 16 + 40 = 62.
constexpr std::size_t kPixelsAt = 62;
// 16 × 16 pixels of 4 bytes take 1024 bytes, and 62 + 1024 = 1086. The mask fills the remaining 64
// bytes, 4 for each of 16 rows.
constexpr std::size_t kMaskAt = 1086;

// The cast is needed for the top byte only: as a promoted int, a value of 0x80 or more shifted by
// 24 would not fit. The caller makes sure that at + 3 is inside b.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// The kind of pixel (c, r) read back from its four bytes; '?' for bytes of no known kind.
char kindAt(const Bytes& ico, int c, int r) {
    // Rows are stored bottom first, so r = 0 is the lowest. Pixel (8, 3) starts at 62 + (3 * 16 +
    // 8) * 4 = 286.
    const std::size_t at = kPixelsAt + (static_cast<std::size_t>(r) * 16 + c) * 4;
    const Bytes px(ico.begin() + at, ico.begin() + at + 4);
    if (px == Bytes{0, 0, 0, 0}) return '.';
    if (px == Bytes{0xFF, 0xFF, 0xFF, 0xFF}) return 'A';
    // The bytes run blue, green, red, alpha, so this is the colour #059669, fully opaque.
    if (px == Bytes{0x66, 0x96, 0x05, 0xFF}) return 'R';
    if (px == Bytes{0x81, 0xB9, 0x10, 0xFF}) return 'F';
    return '?';
}

TEST(TrayIcon, HeadersAreTheFixedBytes) {
    const Bytes ico = generateTrayIcon();
    // Stops the test on a wrong size, since the ranges below are cut without further checks.
    ASSERT_EQ(ico.size(), 1150u);
    // The last eight bytes are the image's length and offset, low byte first: 0x468 = 1128 = 40 +
    // 1024 + 64, and 0x16 = 22, right behind this header.
    const Bytes head{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x10, 0x10, 0x00, 0x00, 0x01,
                     0x00, 0x20, 0x00, 0x68, 0x04, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(ico.begin(), ico.begin() + 22), head);
    // The height reads 32, twice the picture's, because the icon format counts the mask's rows as
    // well. 0x440 = 1088 is pixels plus mask.
    Bytes info{0x28, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
               0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x04, 0x00, 0x00};
    info.resize(40, 0);
    EXPECT_EQ(Bytes(ico.begin() + 22, ico.begin() + 62), info);
    // A mask of zeros hides nothing; which pixels show is left to their alpha bytes.
    for (std::size_t i = kMaskAt; i < ico.size(); ++i) ASSERT_EQ(ico[i], 0) << "mask byte " << i;
}

TEST(TrayIcon, PictureIsTheDiscWithTheArrow) {
    // Top row (r = 15) first.
    const char* art[16] = {
        "................", ".....RFFFFR.....", "...RFFFFFFFFR...", "..RFFFFAAFFFFR..",
        "..FFFFAAAAFFFF..", ".RFFFAAAAAAFFFR.", ".FFFAAAAAAAAFFF.", ".FFFFFFAAFFFFFF.",
        ".FFFFFFAAFFFFFF.", ".FFFFFFAAFFFFFF.", ".RFFFFFAAFFFFFR.", "..FFFFFAAFFFFF..",
        "..RFFFFFFFFFFR..", "...RFFFFFFFFR...", ".....RFFFFR.....", "................"};
    const Bytes ico = generateTrayIcon();
    std::map<char, int> counts;
    for (int r = 0; r < 16; ++r) {
        std::string row;
        for (int c = 0; c < 16; ++c) row += kindAt(ico, c, r);
        // The drawing lists the top row first and the file the bottom row, so row 0 is compared
        // with art[15].
        EXPECT_EQ(row, art[15 - r]) << "row " << r;
        for (char k : row) ++counts[k];
    }
    // The four counts add up to 256, all pixels of the picture, which leaves no room for '?'.
    EXPECT_EQ(counts['.'], 92);
    EXPECT_EQ(counts['R'], 16);
    EXPECT_EQ(counts['F'], 118);
    EXPECT_EQ(counts['A'], 30);

    // The pixels where the disc's boundary and the arrow's outline are decided.
    struct Sample { int c, r; char kind; };
    for (Sample s : {Sample{0, 7, '.'}, {1, 7, 'F'}, {1, 5, 'R'}, {7, 12, 'A'}, {6, 12, 'F'},
                     {3, 9, 'F'}, {4, 9, 'A'}}) {
        EXPECT_EQ(kindAt(ico, s.c, s.r), s.kind) << "c=" << s.c << " r=" << s.r;
    }
    const std::size_t at = kPixelsAt + (3 * 16 + 8) * 4;
    EXPECT_EQ(Bytes(ico.begin() + at, ico.begin() + at + 4), (Bytes{0x81, 0xB9, 0x10, 0xFF}));
}

// The executable's icon as the build wrote it: three 32-bit images whose entries, headers and
// sizes agree, the smallest the tray's picture.
TEST(AppIcon, GeneratedFileHoldsThreeImages) {
    std::ifstream in(std::string(OSKELO_BUILD_DIR) + "/generated/oskelo-agent.ico", std::ios::binary);
    ASSERT_TRUE(in) << "the build did not write the application icon";
    const Bytes ico{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1);
    ASSERT_EQ(le16(ico, 4), 3);

    // Where the next image has to start: first right behind the directory, at 6 + 48 = 54, then at
    // the end of the image before it.
    std::size_t end = 6 + 3 * 16;
    const int sizes[3] = {16, 32, 48};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const std::size_t e = 6 + 16 * i;
        const int s = sizes[i];
        EXPECT_EQ(ico[e], s);
        EXPECT_EQ(ico[e + 1], s);
        EXPECT_EQ(le16(ico, e + 4), 1);
        EXPECT_EQ(le16(ico, e + 6), 32);
        const std::uint32_t bytes = le32(ico, e + 8), offset = le32(ico, e + 12);
        ASSERT_EQ(offset, end) << "images must follow each other";
        // Checked before the image's header is read, as le32 and le16 do no bounds check.
        ASSERT_LE(offset + bytes, ico.size());
        EXPECT_EQ(le32(ico, offset), 40u);
        EXPECT_EQ(le32(ico, offset + 4), static_cast<std::uint32_t>(s));
        EXPECT_EQ(le32(ico, offset + 8), static_cast<std::uint32_t>(2 * s));
        EXPECT_EQ(le16(ico, offset + 14), 32);
        // One bit per pixel, each row padded to 4 bytes: widths 16, 32 and 48 give 4, 4 and 8. The
        // image of 48 pixels thus takes 40 + 9216 + 384 = 9640 bytes.
        const std::uint32_t maskRow = ((s + 31) / 32) * 4;
        EXPECT_EQ(bytes, 40 + s * s * 4 + maskRow * s);
        EXPECT_EQ(le32(ico, offset + 20), bytes - 40);
        end = offset + bytes;
    }
    EXPECT_EQ(end, ico.size());

    const Bytes tray = generateTrayIcon();
    const std::size_t first = le32(ico, 6 + 12);
    // Skips the tray icon's own 22 bytes of directory, which differ from this file's; from the
    // bitmap header on, the two must match.
    EXPECT_TRUE(std::equal(tray.begin() + 22, tray.end(), ico.begin() + first));
}

// Larger sizes keep the picture: every pixel of a 2× or 3× drawing has the kind of its 16-pixel
// cell wherever the disc's boundary does not cross that cell.
TEST(AppIcon, LargerSizesScaleTheArrowAndKeepTheDisc) {
    const auto small = drawIconPicture(16);
    for (int k : {2, 3}) {
        const int s = 16 * k;
        const auto big = drawIconPicture(s);
        ASSERT_EQ(big.size(), static_cast<std::size_t>(s * s));
        for (int r = 0; r < s; ++r) {
            for (int c = 0; c < s; ++c) {
                // Integer division finds the cell that covers the pixel: at k = 3, pixel (25, 10)
                // falls in cell (8, 3).
                const IconPixel cell = small[(r / k) * 16 + c / k];
                const IconPixel px = big[r * s + c];
                SCOPED_TRACE(std::to_string(s) + " px: " + std::to_string(c) + "," + std::to_string(r));
                // Compares both ways, so the arrow may neither lose pixels nor spill into a
                // neighbouring cell.
                EXPECT_EQ(px == IconPixel::Arrow, cell == IconPixel::Arrow);
                // Cells that are neither arrow nor fill get no further check, because the disc's
                // boundary may cross them and a finer drawing may settle their pixels differently.
                if (cell == IconPixel::Fill) {
                    EXPECT_NE(px, IconPixel::Clear);
                }
            }
        }
    }
}

}  // namespace
}  // namespace oskelo
