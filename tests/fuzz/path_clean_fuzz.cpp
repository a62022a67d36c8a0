// Lexical path cleaning under Windows and POSIX rules: cleaning twice changes nothing, a
// relative path stays relative (no drive or root appears), a rooted one keeps its root, the
// result holds no "." or empty element and no ".." past a name, and a relative path that does not
// climb out stays inside the folder it is joined to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "fuzz_check.h"

namespace {

using namespace oskelo;
using oskelo::fuzz::shown;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The root of a path as the file system reads it, separators already unified: "C:", "C:\",
// "\\host\share", "\" or "/", else "".
std::string rootOf(std::string_view p, PathRules rules) {
    const char sep = pathSeparator(rules);
    if (rules == PathRules::Windows) {
        if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':')
            return std::string(p.substr(0, p.size() > 2 && p[2] == sep ? 3 : 2));
        if (p.size() >= 2 && p[0] == sep && p[1] == sep) {
            // a share: "\\" host "\" share, else just a rooted path
            std::size_t host = p.find(sep, 2);
            if (host != 2 && host != std::string_view::npos && host + 1 < p.size() && p[host + 1] != sep &&
                p[2] != '.') {
                std::size_t share = p.find(sep, host + 1);
                return std::string(p.substr(0, share == std::string_view::npos ? share : share + 1));
            }
        }
    }
    return !p.empty() && p[0] == sep ? std::string(1, sep) : "";
}

std::vector<std::string_view> elementsAfter(std::string_view p, std::size_t rootLen, char sep) {
    std::vector<std::string_view> out;
    std::string_view rest = p.substr(rootLen);
    while (!rest.empty()) {
        std::size_t j = rest.find(sep);
        out.push_back(rest.substr(0, j));
        if (j == std::string_view::npos) break;
        rest.remove_prefix(j + 1);
    }
    return out;
}

void checkRules(std::string_view input, PathRules rules) {
    const char sep = pathSeparator(rules);
    std::string unified(input);
    if (rules == PathRules::Windows)
        for (char& c : unified)
            if (c == '/') c = '\\';

    const std::string clean = cleanPath(input, rules);
    FUZZ_CHECK(cleanPath(clean, rules) == clean, "cleaning %s twice gives %s then %s", shown(input).c_str(),
               shown(clean).c_str(), shown(cleanPath(clean, rules)).c_str());
    FUZZ_CHECK(samePath(input, clean, rules), "not the same path: %s", shown(input).c_str());

    const std::string root = rootOf(unified, rules);
    const std::string cleanRoot = rootOf(clean, rules);
    if (root.empty()) {
        FUZZ_CHECK(cleanRoot.empty(), "relative %s became %s", shown(input).c_str(), shown(clean).c_str());
    } else if (root.size() > 1 || rules == PathRules::Posix) {
        FUZZ_CHECK(cleanRoot == root, "root of %s changed: %s", shown(input).c_str(), shown(clean).c_str());
    }

    const auto elems = elementsAfter(clean, cleanRoot.size(), sep);
    bool named = false;
    for (std::size_t i = 0; i < elems.size(); ++i) {
        const auto e = elems[i];
        // "." only as the whole of a relative path (or after a bare drive, or as a marker in front
        // of an element that would otherwise read as a drive)
        if (e == ".") {
            FUZZ_CHECK(i == 0 && (cleanRoot.empty() || cleanRoot.size() == 2), "stray . in %s", shown(clean).c_str());
            continue;
        }
        FUZZ_CHECK(!e.empty(), "empty element in %s from %s", shown(clean).c_str(), shown(input).c_str());
        if (e == "..") {
            FUZZ_CHECK(!named && (cleanRoot.empty() || cleanRoot.size() == 2),
                       ".. after a name or a root in %s", shown(clean).c_str());
        } else {
            named = true;
        }
    }

    // Joined to a folder, a relative path that does not start by climbing stays inside it.
    const std::string base = rules == PathRules::Windows ? "C:\\base" : "/base";
    const std::string joined = joinPath(base, input, rules);
    if (cleanRoot.empty() && !(elems.size() > 0 && elems[0] == "..")) {
        FUZZ_CHECK(joined == base || joined.starts_with(base + sep), "%s joined to %s gives %s", shown(input).c_str(),
                   base.c_str(), shown(joined).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = oskelo::fuzz::asText(data, size);
    checkRules(input, PathRules::Windows);
    checkRules(input, PathRules::Posix);
    return 0;
}
