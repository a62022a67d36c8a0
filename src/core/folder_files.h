// File-system steps on the two folders: creating them, removing leftover partial files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oskelo {

// Creates the folder and its missing parents with permissions 0755 (less the umask).
// Returns false when the folder does not exist afterwards.
bool createFolderWithParents(const std::string& dir);

// A file being written (a download or an upload) is named as its final file followed by this.
inline constexpr char kPartialFileSuffix[] = ".part";

// True when the name (or path) ends with ".part" in any letter case.
bool isPartialFileName(std::string_view name);

// In every non-empty folder of the list, deletes each entry that is not a folder and whose name
// is a partial file's (isPartialFileName). Not recursive; failures are ignored.
void cleanupPartFiles(const std::vector<std::string>& dirs);

}  // namespace oskelo
