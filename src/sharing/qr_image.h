// QR code images of share links, as PNG bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oskelo {

// Pixel size of the square image, quiet zone included.
inline constexpr int kQrImageSize = 220;

// The text as a QR symbol at error-correction level M (never raised), in the smallest version
// that holds it, with a quiet zone of 4 modules, black on white, scaled to 220 x 220 pixels by
// nearest-module sampling, as a two-colour palette PNG at the best compression.
// Empty when the text does not fit into any QR symbol or the image cannot be written.
std::vector<std::uint8_t> renderQrPng(const std::string& text);

}  // namespace oskelo
