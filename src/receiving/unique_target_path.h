// Choosing a free file path in a folder for a name that comes from outside (a sender, an upload).
#pragma once

#include <string>
#include <string_view>

#include "base/path_rules.h"

namespace oskelo {

// The last element of a name in the Windows manner, whatever the host: "/" and "\" both
// separate, trailing separators are ignored, a drive ("C:") or share ("\\host\share") prefix is
// dropped. "" gives "."; a name of separators only, or a drive alone, gives "\".
std::string lastNameElement(std::string_view name);

// A reduced name made safe to create as one entry: control characters become "_"; under
// Windows rules the characters <>:"|?* become "_" too, a final dot or space becomes "_" (only
// the last character: "a.." gives "a._", ".." gives "._"; "." stays) and a reserved device name (CON,
// NUL, COM1, ...) gets a "_" in front.
std::string safeFileName(std::string_view element, PathRules rules = kHostPathRules);

// A path in `folder` where nothing exists yet, for the file name `name` (a name ending in ".part",
// in any letter case, first gets "_" appended): the name itself, or
// stem_(n)ext for n up to 9999, or "<unix seconds>_name" when all of those are taken. A
// candidate also counts as taken while its partial file (candidate + ".part") exists, and a
// candidate that would not lie inside the folder is never used.
std::string uniqueTargetPath(const std::string& folder, const std::string& name);

}  // namespace oskelo
