// Desktop operations on Windows: a named mutex for the single-instance lock, MessageBoxW for the
// notice, the Windows Forms folder dialog through PowerShell, the module path with links resolved,
// and the shell commands of shell_commands_windows.h. Built only for Windows.
#include "platform/windows/utf16_windows.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/folder_picker_script.h"
#include "platform/host_facilities.h"
#include "platform/process_runner.h"
#include "platform/windows/shell_commands_windows.h"

namespace oskelo {

namespace {

// One per user session ("Local\" namespace).
constexpr const wchar_t* kInstanceMutexName = L"Local\\OskeloShareAgentSingleInstanceMutex";
constexpr UINT kInfoBoxFlags = 0x10040;  // MB_SETFOREGROUND | MB_ICONINFORMATION, an OK button

class MutexInstanceLock : public InstanceLock {
public:
    explicit MutexInstanceLock(HANDLE h) : h_(h) {}
    ~MutexInstanceLock() override { release(); }
    void release() override {
        if (!h_) return;
        CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_;  // null when no mutex could be made
};

// The path of a final-path query without its "\\?\" prefix: "\\?\C:\x" → "C:\x",
// "\\?\UNC\host\share\x" → "\\host\share\x".
std::wstring withoutLongPathPrefix(std::wstring p) {
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
    if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
    return p;
}

std::wstring modulePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::wstring(buf.data(), n);
        if (buf.size() >= 32768) return {};  // longer than any Windows path
        buf.resize(buf.size() * 2);          // truncated: try a larger buffer
    }
}

// The path with symbolic links and junctions resolved, or empty when that fails.
std::wstring finalPath(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring out;
    std::vector<wchar_t> buf(MAX_PATH);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) break;
        if (n < buf.size()) {
            out.assign(buf.data(), n);
            break;
        }
        buf.resize(n + 1);  // n is the size needed, terminator included
    }
    CloseHandle(h);
    return out.empty() ? out : withoutLongPathPrefix(out);
}

class WindowsDesktop : public Desktop {
public:
    explicit WindowsDesktop(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

    InstanceLockResult acquireSingleInstance() override {
        InstanceLockResult r;
        HANDLE h = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
        if (!h) {  // no mutex: go on as the only instance, with a lock that holds nothing
            r.lock = std::make_unique<MutexInstanceLock>(nullptr);
            return r;
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(h);
            r.acquired = false;
            return r;
        }
        r.lock = std::make_unique<MutexInstanceLock>(h);
        return r;
    }

    void showInfoBox(const std::string& title, const std::string& text) override {
        (void)MessageBoxW(nullptr, win::toWide(text).c_str(), win::toWide(title).c_str(), kInfoBoxFlags);
    }

    std::optional<std::string> pickFolderDialog(const std::string& prompt) override {
        if (!runner_) return std::nullopt;
        ProcessRequest req;
        req.program = "powershell";
        req.args = {"-NoProfile", "-NonInteractive", "-STA", "-Command", buildFolderPickerScript(prompt)};
        req.wait = true;
        req.captureStdout = true;
        req.hideWindow = true;
        return folderFromPickerRun(runner_->run(req));
    }

    std::string getExePath() override {
        const std::wstring path = modulePath();
        if (path.empty()) return "";
        const std::wstring resolved = finalPath(path);
        return win::toUtf8(resolved.empty() ? path : resolved);
    }

    bool isAutostartEnabled() override { return runner_ && windows_shell::isAutostartEnabled(*runner_); }

    Status setAutostart(bool enable) override {
        if (!runner_) return Error("reg не запустился: нет запуска программ");
        return windows_shell::setAutostart(*runner_, enable, enable ? getExePath() : std::string());
    }

    void openURL(const std::string& url) override {
        if (runner_) windows_shell::openURL(*runner_, url);
    }

    void openDirectory(const std::string& dir) override { (void)tryOpenDirectory(dir); }
    Status tryOpenDirectory(const std::string& dir) override {
        if (!runner_) return Error("папку не открыть: нет запуска программ");
        return windows_shell::openDirectory(*runner_, dir);
    }

private:
    std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace

std::shared_ptr<Desktop> makeHostDesktop(std::shared_ptr<ProcessRunner> runner) {
    return std::make_shared<WindowsDesktop>(std::move(runner));
}

}  // namespace oskelo
