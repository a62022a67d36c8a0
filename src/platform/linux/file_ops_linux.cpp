#include "platform/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace oskelo {
namespace {

Error systemError(int err) {
    return Error::system(std::system_category().message(err), err);
}

// Owns the descriptor; -1 means closed, after which write() and sync() fail with EBADF.
class PosixFile : public WritableFile {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    // A close error is lost here, so a caller that needs it calls close() first.
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // The kernel may take only part: of 10 bytes it accepts 4, then the loop offers the other 6.
    // After an error the earlier bytes stay in the file.
    Status write(const void* data, std::size_t size) override {
        if (fd_ < 0) return systemError(EBADF);
        auto p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemError(errno);
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }
    Status sync() override {
        if (fd_ < 0) return systemError(EBADF);
        if (::fsync(fd_) != 0) return systemError(errno);
        return {};
    }
    Status close() override {
        if (fd_ < 0) return {};
        int rc = ::close(fd_);
        // Cleared before the result is checked, so the destructor cannot close a reused descriptor
        // number.
        fd_ = -1;
        if (rc != 0 && errno != EINTR) return systemError(errno);
        return {};
    }

private:
    int fd_;
};

class PosixReadableFile : public ReadableFile {
public:
    explicit PosixReadableFile(int fd) : fd_(fd) {}
    ~PosixReadableFile() override { ::close(fd_); }
    Result<std::size_t> read(void* data, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_, data, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return systemError(errno);
        }
    }
    Result<FileStamp> stamp() const override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return systemError(errno);
        return FileStamp{static_cast<std::int64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> createFileExclusive(const std::string& path) {
    int fd;
    do {
        // O_EXCL makes an existing name, even a dangling symlink, fail with EEXIST.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError(errno);
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd));
}

Result<std::unique_ptr<ReadableFile>> openFileForReading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError(errno);
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixReadableFile>(fd));
}

Status renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // Other errors, such as EEXIST for a taken target, are final.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return systemError(err);
    // File systems without the no-replace flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return systemError(errno);
    ::unlink(from.c_str());
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return systemError(errno);
    return {};
}

Status readFolderListing(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return systemError(errno);
    errno = 0;
    const bool read = ::readdir(dir) != nullptr || errno == 0;  // an end of the listing is no error
    const int err = errno;
    ::closedir(dir);
    if (!read) return systemError(err);
    return {};
}

}  // namespace oskelo
