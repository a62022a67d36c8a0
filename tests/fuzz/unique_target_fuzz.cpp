// Names from outside (a sender, an upload) on their way to a file: the last element holds no
// separator, the safe name is a fixed point and holds nothing a file system refuses or changes,
// and the chosen path lies directly inside the folder, under both rules, where nothing exists yet
// (also when the first choice is taken).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/path_rules.h"
#include "core/folder_files.h"
#include "fuzz_check.h"
#include "receiving/unique_target_path.h"

namespace {

using namespace oskelo;
using oskelo::fuzz::shown;

const std::string& folder() {
    // Never destroyed, so that the clean-up at exit can still read it.
    static const std::string* const dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "oskelo-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
        return new std::string(tmpl);
    }();
    static const bool cleanedAtExit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
    }) == 0;
    (void)cleanedAtExit;
    return *dir;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

void checkChosen(const std::string& chosen, std::string_view name) {
    FUZZ_CHECK(joinPath(chosen, "..", PathRules::Posix) == cleanPath(folder(), PathRules::Posix),
               "%s chosen for %s is not inside the folder", shown(chosen).c_str(), shown(name).c_str());
    FUZZ_CHECK(!exists(chosen) && !exists(chosen + kPartialFileSuffix), "%s is taken", shown(chosen).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(oskelo::fuzz::asText(data, size));

    const std::string element = lastNameElement(name);
    FUZZ_CHECK(!element.empty(), "empty element for %s", shown(name).c_str());
    FUZZ_CHECK(element == "\\" || element.find_first_of("/\\") == std::string::npos,
               "element %s of %s holds a separator", shown(element).c_str(), shown(name).c_str());

    for (PathRules rules : {PathRules::Windows, PathRules::Posix}) {
        const std::string safe = safeFileName(element, rules);
        FUZZ_CHECK(safeFileName(safe, rules) == safe, "safe name %s is not kept", shown(safe).c_str());
        for (unsigned char c : safe) {
            FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte in %s", shown(safe).c_str());
            if (rules == PathRules::Windows)
                FUZZ_CHECK(std::string_view("<>:\"|?*").find(static_cast<char>(c)) == std::string_view::npos,
                           "character refused by Windows in %s", shown(safe).c_str());
        }
        // Windows would store such a name without its final dot or space.
        if (rules == PathRules::Windows && safe != "." && !safe.empty())
            FUZZ_CHECK(safe.back() != '.' && safe.back() != ' ', "%s ends in a dot or space", shown(safe).c_str());
        if (safe != "." && safe != ".." && safe != "\\") {
            const std::string base = rules == PathRules::Windows ? "C:\\in" : "/in";
            const std::string joined = joinPath(base, safe, rules);
            FUZZ_CHECK(joinPath(joined, "..", rules) == base, "%s joined to %s gives %s", shown(safe).c_str(),
                       base.c_str(), shown(joined).c_str());
        }
    }

    // On the disk: the first choice, then the next one once the first is taken. A name near the
    // file system's limit of 255 bytes cannot be asked about (every query fails, and counts as
    // taken); creating such a file fails with an error, which is the caller's.
    if (safeFileName(element).size() > 200) return 0;
    const std::string first = uniqueTargetPath(folder(), name);
    checkChosen(first, name);
    { std::ofstream(first).put('x'); }
    if (exists(first)) {
        const std::string second = uniqueTargetPath(folder(), name);
        checkChosen(second, name);
        FUZZ_CHECK(second != first, "taken name %s chosen again", shown(first).c_str());
        std::filesystem::remove(first);
    }
    return 0;
}
