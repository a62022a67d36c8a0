// UTF-8 text to and from std::filesystem::path: the one place where the program's texts become
// paths and back. A path made straight from a std::string is decoded in the system's narrow code
// page, which on Windows is not UTF-8, and path::string() encodes in it again; these two always
// read and write UTF-8, on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace oskelo {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace oskelo
