#include "dashboard/folder_choice.h"

#include <atomic>
#include <chrono>

#include "core/folder_files.h"
#include "base/path_rules.h"
#include "platform/file_ops.h"

namespace oskelo::dashboard {

namespace {

Status checkFullPathAndFolder(const std::string& dir) {
    if (!isAbsolutePath(dir)) return Error(kNotAFullPath);
    if (!createFolderWithParents(dir)) return Error(kCannotCreateFolder + dir);
    return {};
}

}  // namespace

Status checkReadableFolder(const std::string& dir) {
    if (auto st = checkFullPathAndFolder(dir); !st) return st;
    if (auto listed = readFolderListing(dir); !listed)
        return Error::wrap(kCannotReadFolder + dir + " (", listed.error(), ")");
    return {};
}

Status checkWritableFolder(const std::string& dir) {
    if (auto st = checkFullPathAndFolder(dir); !st) return st;
    // A name of its own per check, so that two checks at once do not meet.
    static std::atomic<unsigned> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string probe =
        joinPath(dir, ".oskelo-write-check-" + std::to_string(stamp) + "-" + std::to_string(serial++));
    auto created = createFileExclusive(probe);
    if (!created) return Error::wrap(kCannotWriteFolder + dir + " (", created.error(), ")");
    (void)(*created)->close();
    created->reset();
    (void)removeFile(probe);
    return {};
}

}  // namespace oskelo::dashboard
