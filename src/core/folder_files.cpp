/*
 * Creates missing folders level by level and deletes leftover partial files lying directly inside
 * given folders. Filesystem calls report through error codes, so one unreadable folder or
 * undeletable file does not stop the others from being handled.
 */
#include "core/folder_files.h"

#include <filesystem>
#include <system_error>

#include "base/ascii_case.h"
#include "base/utf8_path.h"

namespace oskelo {

namespace fs = std::filesystem;

bool createFolderWithParents(const std::string& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    const fs::path target = pathFromUtf8(dir);
    if (fs::is_directory(target, ec)) return true;
    // Create one level at a time so that each new level gets 0755 whatever the umask allows more.
    fs::path built;
    for (const auto& part : target) {
        built /= part;
        // For "/a/b", built grows as "/", "/a", "/a/b"; levels already there keep their
        // permissions.
        if (fs::exists(built, ec)) continue;
        if (fs::create_directory(built, ec))
            fs::permissions(built, fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove, ec);
    }
    // Checked afresh, so a folder made meanwhile by someone else counts as success.
    return fs::is_directory(target, ec);
}

bool isPartialFileName(std::string_view name) {
    return endsWithIgnoreAsciiCase(name, kPartialFileSuffix);
}

void cleanupPartFiles(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        std::error_code ec;
        fs::directory_iterator it(pathFromUtf8(dir), ec), end;
        if (ec) continue;
        // Names are gathered first, since deleting during the walk could affect which entries it
        // still visits.
        std::vector<fs::path> doomed;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code typeEc;
            // Links are not followed: a matching link to a folder is removed itself, leaving its
            // target alone.
            if (it->symlink_status(typeEc).type() == fs::file_type::directory) continue;
            if (isPartialFileName(pathToUtf8(it->path().filename()))) doomed.push_back(it->path());
        }
        for (const auto& p : doomed) {
            std::error_code rmEc;
            fs::remove(p, rmEc);
        }
    }
}

}  // namespace oskelo
