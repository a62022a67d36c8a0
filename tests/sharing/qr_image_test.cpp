#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sharing/qr_image.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

std::uint32_t bigEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
           (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

#ifndef _WIN32
// What zbarimg reads from the image, without its "QR-Code:" prefix and final line feed.
std::string decodeWithZbar(const std::vector<std::uint8_t>& png, const test::TempDir& dir) {
    const std::string file = dir.str() + "/qr.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    const std::string cmd = "zbarimg --quiet --raw -Sbinary '" + file + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
#endif

TEST(QrImage, IsA220PixelPalettePngThatDecodesToTheLink) {
    test::TempDir dir;
    const std::string links[] = {
        "https://share.example/abc/?token=t1",
        "https://share.example/?token=" + std::string(300, 'k'),  // a large version
        "http://127.0.0.1:8080/Aa9-_.~/?token=XyZ019-_",
    };
    for (const auto& link : links) {
        const auto png = renderQrPng(link);
        ASSERT_GT(png.size(), 33u) << link;
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        // IHDR: width, height, bit depth, colour type 3 (palette)
        EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        EXPECT_EQ(bigEndian32(png, 16), 220u);
        EXPECT_EQ(bigEndian32(png, 20), 220u);
        EXPECT_EQ(png[25], 3) << "colour type";
        // a two-colour palette: PLTE of 6 bytes
        const std::string bytes(png.begin(), png.end());
        const auto plte = bytes.find("PLTE");
        ASSERT_NE(plte, std::string::npos);
        EXPECT_EQ(bigEndian32(png, plte - 4), 6u);
#ifndef _WIN32
        // The decoder is a Linux program; the Windows build's image is checked in form only.
        EXPECT_EQ(decodeWithZbar(png, dir), link);
#endif
    }
}

TEST(QrImage, TooLongForAnySymbolGivesNoImage) {
    // Level M holds at most 2331 bytes in version 40.
    EXPECT_TRUE(renderQrPng("https://share.example/?token=" + std::string(2400, 'x')).empty());
    EXPECT_FALSE(renderQrPng("https://share.example/?token=" + std::string(2200, 'x')).empty());
}

}  // namespace
}  // namespace oskelo
