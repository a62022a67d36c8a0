// File-system steps on the two folders: creating them, removing leftover partial files.
#pragma once

#include <string>
#include <vector>

namespace oskelo {

// Creates the folder and its missing parents with permissions 0755 (less the umask).
// Returns false when the folder does not exist afterwards.
bool createFolderWithParents(const std::string& dir);

// In every non-empty folder of the list, deletes each entry that is not a folder and whose name,
// in lower case, ends with ".part". Not recursive; failures are ignored.
void cleanupPartFiles(const std::vector<std::string>& dirs);

}  // namespace oskelo
