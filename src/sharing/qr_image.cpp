/*
 * Turns text into PNG bytes in three steps: encode it as a QR symbol, sample that symbol into
 * packed one-bit pixel rows, and have libpng write those rows into a byte vector. No state is kept
 * between calls. A text too long for any symbol, or a libpng error, ends in an empty result rather
 * than an exception or a partial image.
 */
#include "sharing/qr_image.h"

#include <csetjmp>
#include <exception>
#include <optional>

#include <png.h>
#include <qrcodegen.hpp>
#include <zlib.h>

namespace oskelo {

namespace {

constexpr int kQuietZone = 4;  // modules of white on every side, as readers expect

std::optional<qrcodegen::QrCode> encodeM(const std::string& text) {
    try {
        const auto segs = qrcodegen::QrSegment::makeSegments(text.c_str());
        // The -1 lets the library choose the mask pattern itself.
        return qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::MEDIUM,
                                                 qrcodegen::QrCode::MIN_VERSION,
                                                 qrcodegen::QrCode::MAX_VERSION, -1,
                                                 /*boostEcl=*/false);
    } catch (const std::exception&) {  // data_too_long: the text does not fit any version
        return std::nullopt;
    }
}

// One bit per pixel, palette index 0 = black, 1 = white, rows packed high bit first. Pixel rows
// that fall on the same module row are equal, so each module row is sampled once.
std::vector<std::vector<png_byte>> sampleRows(const qrcodegen::QrCode& qr) {
    const int modules = qr.getSize() + 2 * kQuietZone;
    const int rowBytes = (kQrImageSize + 7) / 8;
    std::vector<int> moduleOfPixel(kQrImageSize);
    // Integer scaling from pixel to module, shifted so that the quiet zone gets negative indexes.
    // With 21 modules the total is 29: pixel 30 gives 3 - 4 = -1, still white, and pixel 31 gives
    // 4 - 4 = 0, the first module.
    for (int p = 0; p < kQrImageSize; ++p) moduleOfPixel[p] = p * modules / kQrImageSize - kQuietZone;

    std::vector<std::vector<png_byte>> rows(kQrImageSize);
    for (int y = 0; y < kQrImageSize; ++y) {
        const int my = moduleOfPixel[y];
        if (y > 0 && moduleOfPixel[y - 1] == my) {
            rows[y] = rows[y - 1];
            continue;
        }
        std::vector<png_byte>& row = rows[y];
        // Starts all black, so only light pixels need their bit set; 220 pixels take 28 bytes, the
        // last 4 bits unused.
        row.assign(rowBytes, 0);
        for (int x = 0; x < kQrImageSize; ++x) {
            const bool dark = qr.getModule(moduleOfPixel[x], my);  // false outside the symbol
            if (!dark) row[x / 8] |= static_cast<png_byte>(0x80u >> (x % 8));
        }
    }
    return rows;
}

void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Passing null instead would select libpng's default flush, which treats the output pointer as a
// FILE*.
void noFlush(png_structp) {}

bool writePalettePng(std::vector<std::vector<png_byte>>& rows, std::vector<std::uint8_t>& out) {
    std::vector<png_bytep> rowPointers;
    rowPointers.reserve(rows.size());
    for (auto& r : rows) rowPointers.push_back(r.data());

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // libpng reports errors by jumping back here, so rowPointers, png and info are set up
    // beforehand and still valid for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendToVector, noFlush);
    png_set_compression_level(png, Z_BEST_COMPRESSION);
    png_set_IHDR(png, info, kQrImageSize, kQrImageSize, 1, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 2);
    // libpng keeps these pointers without copying the pixels, so rows must stay unchanged until
    // the write ends.
    png_set_rows(png, info, rowPointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> renderQrPng(const std::string& text) {
    const auto qr = encodeM(text);
    if (!qr) return {};
    auto rows = sampleRows(*qr);
    std::vector<std::uint8_t> out;
    // A failed write may leave some bytes in out; they are discarded.
    if (!writePalettePng(rows, out)) return {};
    return out;
}

}  // namespace oskelo
