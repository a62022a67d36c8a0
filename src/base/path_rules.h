// Lexical path clean-up and joining, without touching the disk. Two folders are the same when
// their cleaned forms are the same text (letter case counts).
#pragma once

#include <string>
#include <string_view>

namespace oskelo {

enum class PathRules {
    Windows,  // "\" separator ("/" accepted), drive ("C:") and share ("\\host\share") roots
    Posix,    // "/" separator, root "/"
};

#ifdef _WIN32
inline constexpr PathRules kHostPathRules = PathRules::Windows;
#else
inline constexpr PathRules kHostPathRules = PathRules::Posix;
#endif

char pathSeparator(PathRules rules = kHostPathRules);

// Separators unified and collapsed, "." elements dropped, ".." removing itself and the element
// before it (at a root it just disappears; at the start of a relative path it stays), a final
// separator dropped except right after a root, and an empty path becoming ".". A relative path
// never becomes a rooted one: under Windows rules "x\..\C:y" gives ".\C:y", not the drive path.
std::string cleanPath(std::string_view path, PathRules rules = kHostPathRules);

// The folder's text and an entry name joined with the separator, then cleaned.
std::string joinPath(std::string_view dir, std::string_view name, PathRules rules = kHostPathRules);

bool samePath(std::string_view a, std::string_view b, PathRules rules = kHostPathRules);

// True for a path that names its folder without a current folder: "/..." on Posix; "C:\...",
// "C:/..." or "\\host\share..." on Windows.
bool isAbsolutePath(std::string_view path, PathRules rules = kHostPathRules);

}  // namespace oskelo
