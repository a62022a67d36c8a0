#include "receiving/unique_target_path.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/utf8_path.h"
#include "core/folder_files.h"

namespace oskelo {
namespace {

constexpr const char* kFallbackName = "downloaded_file";
constexpr int kMaxNumbered = 9999;

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading "C:" or "\\host\share" (either separator).
std::size_t volumeLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    // "\\srv\docs\a.txt" gives 10, the length of "\\srv\docs"; "\\srv" without a share gives 0, so
    // its last element is "srv".
    if (p.size() >= 2 && isSep(p[0]) && isSep(p[1]) && (p.size() == 2 || !isSep(p[2]))) {
        std::size_t i = 2;
        while (i < p.size() && !isSep(p[i])) ++i;  // host
        if (i == 2 || i >= p.size()) return 0;
        std::size_t shareStart = ++i;
        while (i < p.size() && !isSep(p[i])) ++i;  // share
        if (i == shareStart) return 0;
        return i;
    }
    return 0;
}

bool isReservedDeviceName(std::string_view element) {
    // Only the part before the first dot counts, less trailing spaces: "nul .tar.gz" is tested as
    // "NUL".
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        upper == "CONIN$" || upper == "CONOUT$")
        return true;
    // "COM1" leaves the tail "1" and is reserved; "COM10" leaves two digits and is not.
    if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        std::string_view tail = std::string_view(upper).substr(3);
        if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
        // superscript one, two and three count as digits for these names
        if (tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3") return true;
    }
    return false;
}

// Taken unless the file system says plainly that nothing is there (a failed query counts as
// taken); a dangling link counts as taken too, since it is not followed.
bool exists(const std::string& path) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(pathFromUtf8(path), ec);
    return st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string lastNameElement(std::string_view path) {
    // Tested before the stripping below, which would make "" and "///" look alike.
    if (path.empty()) return ".";
    while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
    path.remove_prefix(volumeLength(path));
    std::size_t i = path.size();
    while (i > 0 && !isSep(path[i - 1])) --i;
    path.remove_prefix(i);
    if (path.empty()) return "\\";
    return std::string(path);
}

std::string safeFileName(std::string_view element, PathRules rules) {
    std::string out;
    out.reserve(element.size());
    for (char ch : element) {
        auto c = static_cast<unsigned char>(ch);
        bool bad = c < 0x20 || c == 0x7F;
        if (rules == PathRules::Windows && std::string_view("<>:\"|?*").find(ch) != std::string_view::npos)
            bad = true;
        out += bad ? '_' : ch;
    }
    if (rules == PathRules::Windows) {
        // Windows drops a final dot or space from a name ("notes." is stored as "notes"), so the
        // name shown would not be the one on disk. "." stays: it names no file, and the caller
        // puts a name of its own in its place.
        if (out != "." && !out.empty() && (out.back() == '.' || out.back() == ' '))
            out.back() = '_';
        if (isReservedDeviceName(out)) out.insert(0, "_");
    }
    return out;
}

std::string uniqueTargetPath(const std::string& folder, const std::string& rawName) {
    // safeFileName() leaves "." and "\" as they are, so these results for an empty name are still
    // recognised below.
    std::string name = safeFileName(lastNameElement(rawName));
    if (name == "." || name == "\\" || name.empty()) name = kFallbackName;
    // A finished file must never look like a partial one: start-up deletes those.
    if (isPartialFileName(name)) name += '_';

    const std::string cleanFolder = cleanPath(folder);
    auto isFree = [&](const std::string& candidate) {
        // ".." would name the folder's parent; nothing outside the folder is ever chosen
        if (joinPath(candidate, "..") != cleanFolder) return false;
        return !exists(candidate) && !exists(candidate + kPartialFileSuffix);
    };

    std::string candidate = joinPath(folder, name);
    if (isFree(candidate)) return candidate;

    // The number goes before the last dot: "a.tar.gz" becomes "a.tar_(1).gz", and ".profile",
    // whose stem is empty, becomes "_(1).profile".
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 1; n <= kMaxNumbered; ++n) {
        candidate = joinPath(folder, stem + "_(" + std::to_string(n) + ")" + ext);
        if (isFree(candidate)) return candidate;
    }
    // This last name does not go through isFree(), so a clash shows only when the file is created.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return joinPath(folder, std::to_string(secs) + "_" + name);
}

}  // namespace oskelo
