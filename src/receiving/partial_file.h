// The file a download writes while it runs: "<target>.part" under a free target name, created
// exclusively, completed by a rename that never replaces a file, deleted when it is given up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_ops.h"

namespace oskelo {

class PartialFile {
public:
    // Picks the target with uniqueTargetPath and creates its partial file; when another download
    // has just taken that name, the next free name is used. The error text is the system's.
    static Result<std::unique_ptr<PartialFile>> create(const std::string& folder,
                                                       const std::string& name);
    ~PartialFile();  // discards a file that was neither completed nor discarded
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    Status append(std::string_view bytes);
    // Flushes and closes the file and renames it to its target, or to the next free name when
    // the target has appeared meanwhile. Returns the path used; on failure the partial file is
    // deleted and the error text is the system's.
    Result<std::string> complete();
    // Closes and deletes the partial file (failures ignored).
    void discard();

    const std::string& targetPath() const { return target_; }
    const std::string& partPath() const { return part_; }

private:
    PartialFile(std::string folder, std::string name, std::string target,
                std::unique_ptr<WritableFile> file);

    std::string folder_, name_, target_, part_;
    std::unique_ptr<WritableFile> file_;  // null once completed or discarded
};

}  // namespace oskelo
