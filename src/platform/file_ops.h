// File operations that never replace an existing file: exclusive creation and a rename that
// refuses an existing target; and reading a file while telling whether it changes meanwhile.
// Error texts are the system's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace oskelo {

// The system error code of a failure caused by an existing file at the target name.
inline constexpr int kFileExistsCode = EEXIST;

inline bool isFileExists(const Error& e) { return e.kind == ErrorKind::System && e.code == kFileExistsCode; }

class WritableFile {
public:
    virtual ~WritableFile() = default;  // closes the file if still open; errors are dropped
    // Writes every byte at the end of what was written so far.
    virtual Status write(const void* data, std::size_t size) = 0;
    virtual Status sync() = 0;  // to the disk
    virtual Status close() = 0;
};

// A new, empty file opened for reading and writing (permissions 0666 less the umask); fails
// with kFileExistsCode when anything exists at the path, without touching it.
Result<std::unique_ptr<WritableFile>> createFileExclusive(const std::string& path);

// Gives `from` the name `to`, failing with kFileExistsCode when something exists at `to`.
Status renameNoReplace(const std::string& from, const std::string& to);

Status removeFile(const std::string& path);

// Opens the folder's listing and reads its first entry, as a listing of the folder would; fails
// with the system's text when the folder cannot be listed (no read permission, for instance).
Status readFolderListing(const std::string& path);

// The size and last modification time of an open file. The time is the system's own value at
// its full precision (nanoseconds on Linux, 100-nanosecond ticks on Windows), so two stamps are
// compared exactly, never rounded.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

class ReadableFile {
public:
    virtual ~ReadableFile() = default;  // closes the file
    // Reads up to `size` bytes from where the last read ended; 0 at the end of the file.
    virtual Result<std::size_t> read(void* data, std::size_t size) = 0;
    // Of the file this object has open, whatever its path names by now.
    virtual Result<FileStamp> stamp() const = 0;
};

// Opens an existing file for reading; others may go on writing to it meanwhile.
Result<std::unique_ptr<ReadableFile>> openFileForReading(const std::string& path);

}  // namespace oskelo
