#include "base/path_rules.h"

#include <vector>

namespace oskelo {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the root prefix that names a volume: "C:" or "\\host\share" (separators already
// turned into backslashes). 0 when there is none.
std::size_t windowsVolumeLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    if (p.size() >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\' && p[2] != '.') {
        std::size_t host = p.find('\\', 3);
        if (host == std::string_view::npos || host + 1 >= p.size() || p[host + 1] == '\\') return 0;
        std::size_t share = p.find('\\', host + 1);
        return share == std::string_view::npos ? p.size() : share;
    }
    return 0;
}

}  // namespace

char pathSeparator(PathRules rules) { return rules == PathRules::Windows ? '\\' : '/'; }

std::string cleanPath(std::string_view input, PathRules rules) {
    const char sep = pathSeparator(rules);
    std::string path(input);
    std::size_t volLen = 0;
    if (rules == PathRules::Windows) {
        for (char& c : path)
            if (c == '/') c = '\\';
        volLen = windowsVolumeLength(path);
    }
    std::string volume = path.substr(0, volLen);
    std::string_view rest = std::string_view(path).substr(volLen);
    if (rest.empty()) {
        // A share root alone is complete; a drive alone ("C:") means its current folder.
        if (volLen > 2) return volume;
        return volume + ".";
    }
    const bool rooted = rest.front() == sep;

    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = rest.find(sep, i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view elem = rest.substr(i, j - i);
        if (elem.empty() || elem == ".") {
            // repeated separators and "." elements vanish
        } else if (elem == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(elem);
        } else {
            parts.push_back(elem);
        }
        i = j + 1;
    }

    std::string out = volume;
    if (rooted) out += sep;
    // A relative path whose first element reads as a drive ("x\..\C:y") keeps a "." in front,
    // so that cleaning never turns it into a path on a drive.
    if (rules == PathRules::Windows && volLen == 0 && !rooted && !parts.empty() &&
        windowsVolumeLength(parts.front()) != 0)
        out += ".\\";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    if (out.size() == volume.size()) out += '.';
    return out;
}

std::string joinPath(std::string_view dir, std::string_view name, PathRules rules) {
    if (dir.empty()) return cleanPath(name, rules);
    std::string joined(dir);
    joined += pathSeparator(rules);
    joined += name;
    return cleanPath(joined, rules);
}

bool samePath(std::string_view a, std::string_view b, PathRules rules) {
    return cleanPath(a, rules) == cleanPath(b, rules);
}

bool isAbsolutePath(std::string_view path, PathRules rules) {
    if (rules == PathRules::Posix) return !path.empty() && path[0] == '/';
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return true;  // \\host\share
    const bool letter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path[1] == ':' && sep(path[2]);
}

}  // namespace oskelo
