#include "dashboard/favicon.h"

#include <cstdint>
#include <string>

#include <openssl/evp.h>

namespace oskelo {

namespace {

constexpr int kSide = 32;

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Blue, green, red, alpha.
struct Pixel {
    std::uint8_t b, g, r, a;
};
constexpr Pixel kClear{0, 0, 0, 0};
constexpr Pixel kArrow{0xff, 0xff, 0xff, 0xff};
constexpr Pixel kEdge{0x66, 0x96, 0x05, 0xff};
constexpr Pixel kFill{0x81, 0xb9, 0x10, 0xff};

// y counts from the top of the picture.
Pixel pixelAt(int x, int y) {
    const double dx = x - 15.5, dy = y - 15.5;
    const double d = dx * dx + dy * dy;
    if (d > 15.5 * 15.5) return kClear;
    const double ax = x < 16 ? 15.5 - x : x - 15.5;  // distance from the middle column
    const bool head = y >= 6 && y <= 15 && ax <= (y - 6) + 0.5;
    const bool shaft = y > 15 && y <= 25 && ax <= 3;
    if (head || shaft) return kArrow;
    return d > 13.0 * 13.0 ? kEdge : kFill;
}

std::string draw() {
    const std::uint32_t pixelBytes = kSide * kSide * 4;
    const std::uint32_t maskBytes = kSide * 4;  // 32 mask bits per row, all zero
    const std::uint32_t imageBytes = 40 + pixelBytes + maskBytes;
    std::string out;
    out.reserve(22 + imageBytes);
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, 1);  // one image
    out += static_cast<char>(kSide);
    out += static_cast<char>(kSide);
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, imageBytes);
    put32(out, 22);
    put32(out, 40);
    put32(out, kSide);
    put32(out, kSide * 2);  // colour image and mask
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // uncompressed
    put32(out, pixelBytes + maskBytes);
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int row = 0; row < kSide; ++row) {  // bottom row first
        for (int x = 0; x < kSide; ++x) {
            const Pixel p = pixelAt(x, kSide - 1 - row);
            out += static_cast<char>(p.b);
            out += static_cast<char>(p.g);
            out += static_cast<char>(p.r);
            out += static_cast<char>(p.a);
        }
    }
    out.append(maskBytes, '\0');
    return out;
}

}  // namespace

std::string_view faviconIco() {
    static const std::string icon = draw();
    return icon;
}

std::string withFavicon(std::string_view page) {
    const std::string_view icon = faviconIco();
    std::string b64(4 * ((icon.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
    b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string url = "data:image/x-icon;base64," + b64;
    constexpr std::string_view kMarker = "%FAVICON%";
    std::string out;
    out.reserve(page.size() + url.size());
    for (std::size_t at = 0;;) {
        const std::size_t hit = page.find(kMarker, at);
        out.append(page.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) return out;
        out += url;
        at = hit + kMarker.size();
    }
}

}  // namespace oskelo
