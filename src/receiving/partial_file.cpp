/*
 * Writes a download's bytes to a claimed partial file and gives it its final name only at the end.
 * create() claims the name, append() adds bytes, and complete() or discard() ends the use. The
 * open handle is the state they share: once it is null, append() and complete() return an error
 * and discard() does nothing, so the destructor may follow either ending.
 */
#include "receiving/partial_file.h"

#include "core/folder_files.h"
#include "receiving/unique_target_path.h"

namespace oskelo {
namespace {

// Names tried when other downloads keep taking the chosen one between the choice and its use.
constexpr int kNameAttempts = 100;

}  // namespace

PartialFile::PartialFile(std::string folder, std::string name, std::string target,
                         std::unique_ptr<WritableFile> file)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      target_(std::move(target)),
      part_(target_ + kPartialFileSuffix),
      file_(std::move(file)) {}

PartialFile::~PartialFile() { discard(); }

Result<std::unique_ptr<PartialFile>> PartialFile::create(const std::string& folder,
                                                         const std::string& name) {
    Error last;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string target = uniqueTargetPath(folder, name);
        auto file = createFileExclusive(target + kPartialFileSuffix);
        if (file)
            return std::unique_ptr<PartialFile>(
                new PartialFile(folder, name, std::move(target), std::move(*file)));
        last = file.error();
        // Only a name clash is worth another round; other errors end the loop and are returned.
        if (!isFileExists(last)) break;
    }
    return last;
}

Status PartialFile::append(std::string_view bytes) {
    if (!file_) return Error("file is closed");
    return file_->write(bytes.data(), bytes.size());
}

Result<std::string> PartialFile::complete() {
    if (!file_) return Error("file is closed");
    (void)file_->sync();   // a failure here shows, if at all, in the close or the rename
    (void)file_->close();
    // Nulled before the rename, so a later discard() no longer touches part_.
    file_.reset();
    std::string target = target_;
    Error last;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        Status moved = renameNoReplace(part_, target);
        if (moved) return target;
        last = moved.error();
        if (!isFileExists(last)) break;
        // Only the local target changes: targetPath() keeps the first choice, so callers need the
        // returned path.
        target = uniqueTargetPath(folder_, name_);
    }
    (void)removeFile(part_);
    return last;
}

void PartialFile::discard() {
    if (!file_) return;
    (void)file_->close();
    file_.reset();
    (void)removeFile(part_);
}

}  // namespace oskelo
