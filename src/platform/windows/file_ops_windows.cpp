#include "platform/file_ops.h"

#include <string>

#include <windows.h>

namespace oskelo {
namespace {

std::wstring wide(const std::string& utf8) {
    // The conversion call rejects a zero length, so empty text is answered here.
    if (utf8.empty()) return {};
    // The first call only measures; with an explicit length, n counts no terminator.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s, int len) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    return out;
}

Error systemError(DWORD err) {
    wchar_t* buf = nullptr;
    // The system allocates the message buffer, which is why it is released with LocalFree below.
    // If no message is found, the text is the bare number, such as "error 5".
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = len ? narrow(buf, static_cast<int>(len)) : "error " + std::to_string(err);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    bool exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    // Only the portable code: a Windows number could read as a different errno.
    return exists ? Error::system(text, kFileExistsCode) : Error(text);
}

class WinFile : public WritableFile {
public:
    explicit WinFile(HANDLE h) : h_(h) {}
    // A close error is lost here; only an explicit close() reports it.
    ~WinFile() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Status write(const void* data, std::size_t size) override {
        auto p = static_cast<const char*>(data);
        while (size > 0) {
            // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB:
            // 2.5 GiB takes at least three calls.
            DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!WriteFile(h_, p, chunk, &written, nullptr)) return systemError(GetLastError());
            p += written;
            size -= written;
        }
        return {};
    }
    Status sync() override {
        if (!FlushFileBuffers(h_)) return systemError(GetLastError());
        return {};
    }
    Status close() override {
        if (h_ == INVALID_HANDLE_VALUE) return {};
        BOOL ok = CloseHandle(h_);
        // Cleared even when closing failed, so neither a second close() nor the destructor touches
        // the handle again.
        h_ = INVALID_HANDLE_VALUE;
        if (!ok) return systemError(GetLastError());
        return {};
    }

private:
    HANDLE h_;
};

class WinReadableFile : public ReadableFile {
public:
    explicit WinReadableFile(HANDLE h) : h_(h) {}
    ~WinReadableFile() override { CloseHandle(h_); }
    Result<std::size_t> read(void* data, std::size_t size) override {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(h_, data, chunk, &got, nullptr)) return systemError(GetLastError());
        return static_cast<std::size_t>(got);
    }
    Result<FileStamp> stamp() const override {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h_, &info)) return systemError(GetLastError());
        const auto join = [](DWORD high, DWORD low) {
            return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
        };
        return FileStamp{join(info.nFileSizeHigh, info.nFileSizeLow),
                         join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
    }

private:
    HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> createFileExclusive(const std::string& path) {
    // CREATE_NEW makes the existence check and the creation one step. While the file is open, the
    // sharing flags let others read, rename or delete it, but not open it for writing.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemError(GetLastError());
    return std::unique_ptr<WritableFile>(std::make_unique<WinFile>(h));
}

Result<std::unique_ptr<ReadableFile>> openFileForReading(const std::string& path) {
    // Shared as a C runtime file would be: others may read and write it, not delete it.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemError(GetLastError());
    return std::unique_ptr<ReadableFile>(std::make_unique<WinReadableFile>(h));
}

// A move to another volume fails as well, since copying is not allowed by the flags. Write-through
// makes the call return only after the move has reached the disk.
Status renameNoReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return systemError(GetLastError());
    return {};
}

// A missing file is reported as an error, not as success.
Status removeFile(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str())) return systemError(GetLastError());
    return {};
}

Status readFolderListing(const std::string& path) {
    std::wstring pattern = wide(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE h = FindFirstFileW(pattern.c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return {};  // nothing in it, not even "." (a drive's root)
        return systemError(err);
    }
    FindClose(h);
    return {};
}

}  // namespace oskelo
