// Windows process runner on CreateProcessW: the program looked up on PATH, the arguments quoted
// as the C runtime reads them. Built only for Windows.
#include "platform/windows/windows_api.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/host_facilities.h"
#include "platform/process_runner.h"
#include "platform/windows/utf16_windows.h"
#include "platform/windows_command_line.h"

namespace oskelo {

namespace {

using win::systemErrorText;
using win::toUtf8;
using win::toWide;

// The first call returns the length with the terminating zero, the second without it, so the
// resize drops that zero: for a ten-character value n is 11 and got is 10. An unset variable gives
// an empty string.
std::wstring envWide(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(got);
    return v;
}

bool isRegularFile(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's full path from the folders of PATH, trying the extensions of PATHEXT when the
// name has none. The current folder is not searched, so a file planted there is never started.
std::wstring findOnPath(const std::wstring& program) {
    const bool hasDir = program.find_first_of(L"\\/:") != std::wstring::npos;
    // With no separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // searched. Otherwise only the part after the last separator counts, so the dot of a folder
    // such as "a.b" is not taken for an extension.
    const bool hasExt = program.find(L'.', program.find_last_of(L"\\/") + 1) != std::wstring::npos;
    std::vector<std::wstring> exts;
    // A name with a dot is tried as it stands first, then still with the PATHEXT endings:
    // "tool.v2" can match "tool.v2.EXE".
    if (hasExt) exts.push_back(L"");
    std::wstring pathExt = envWide(L"PATHEXT");
    if (pathExt.empty()) pathExt = L".COM;.EXE;.BAT;.CMD";
    // For ".COM;;.EXE" the middle piece has e == b and is left out, so a name without a dot is
    // never tried bare. After the last piece b becomes size() + 1, which ends the loop.
    for (std::size_t b = 0; b <= pathExt.size();) {
        std::size_t e = pathExt.find(L';', b);
        if (e == std::wstring::npos) e = pathExt.size();
        if (e > b) exts.push_back(pathExt.substr(b, e - b));
        b = e + 1;
    }
    auto tryBase = [&](const std::wstring& base) -> std::wstring {
        for (const auto& ext : exts)
            if (isRegularFile(base + ext)) return base + ext;
        return {};
    };
    // A name that carries a folder or a drive is checked only where it points; PATH is not
    // consulted.
    if (hasDir) return tryBase(program);
    const std::wstring path = envWide(L"PATH");
    for (std::size_t b = 0; b <= path.size();) {
        std::size_t e = path.find(L';', b);
        if (e == std::wstring::npos) e = path.size();
        std::wstring dir = path.substr(b, e - b);
        b = e + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        // Empty entries, as in "A;;B", have to go before the next line, since back() on an empty
        // string is undefined.
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        std::wstring found = tryBase(dir + program);
        if (!found.empty()) return found;
    }
    return {};
}

// The null device, opened so that a child can inherit it as standard input and error.
HANDLE openInheritableNul() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       0, nullptr);
}

// An attribute list naming exactly the handles a child may inherit, so that it never receives
// the other inheritable handles that this process's threads hold at that moment.
class InheritOnly {
public:
    // Leaves list_ null when either step fails, so callers must check list() before use. The
    // object has to stay alive until CreateProcessW has returned, because the attribute list lives
    // in storage_.
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        // Expected to fail: with no list given, it only reports the size that a list of one
        // attribute needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        // The list keeps a pointer to the handle array, not a copy, which is why the handles were
        // moved into a member first.
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~InheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // must outlive the list
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsProcessRunner : public ProcessRunner {
public:
    // A non-zero exit of the child is still a successful result, carried in exitStatus; an Error
    // means that the program was not found, could not be started or its pipe could not be set up.
    // With wait off, the call returns as soon as the child is started.
    Result<ProcessResult> run(const ProcessRequest& req) override {
        const std::wstring program = toWide(req.program);
        const std::wstring app = findOnPath(program);
        if (app.empty()) return Error("exec: \"" + req.program + "\": executable file not found in %PATH%");

        std::wstring cmd = toWide(buildWindowsCommandLine(toUtf8(app), req.args));
        // CreateProcessW may write into the command line it is given, so it gets a writable,
        // zero-terminated copy.
        std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
        cmdBuf.push_back(L'\0');

        STARTUPINFOEXW six{};
        STARTUPINFOW& si = six.StartupInfo;
        si.cb = sizeof si;
        // A console program (reg, powershell) would otherwise get a console window of its own,
        // which SW_HIDE alone does not keep from flashing up.
        DWORD flags = 0;
        if (req.hideWindow) {
            si.dwFlags |= STARTF_USESHOWWINDOW;
            si.wShowWindow = SW_HIDE;
            flags |= CREATE_NO_WINDOW;
        }

        // Output is captured only when the caller also waits, because the pipe is read to its end
        // within this call.
        const bool capture = req.wait && req.captureStdout;
        HANDLE readPipe = nullptr;
        HANDLE writePipe = nullptr;
        HANDLE nul = INVALID_HANDLE_VALUE;
        std::unique_ptr<InheritOnly> inherit;
        // Clears each handle after closing it, so a second call does nothing. The read end is not
        // covered: each error path closes it separately.
        auto closeOurs = [&] {
            if (writePipe) CloseHandle(writePipe);
            writePipe = nullptr;
            if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
            nul = INVALID_HANDLE_VALUE;
        };
        if (capture) {
            SECURITY_ATTRIBUTES sa{};
            sa.nLength = sizeof sa;
            sa.bInheritHandle = TRUE;
            if (!CreatePipe(&readPipe, &writePipe, &sa, 0)) return Error(systemErrorText(GetLastError()));
            // CreatePipe made both ends inheritable, but the read end belongs to this process
            // alone.
            SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
            nul = openInheritableNul();
            if (nul == INVALID_HANDLE_VALUE) {
                const DWORD err = GetLastError();
                closeOurs();
                CloseHandle(readPipe);
                return Error(systemErrorText(err));
            }
            si.dwFlags |= STARTF_USESTDHANDLES;
            si.hStdInput = nul;
            si.hStdOutput = writePipe;
            si.hStdError = nul;
            inherit = std::make_unique<InheritOnly>(std::vector<HANDLE>{writePipe, nul});
            if (!inherit->list()) {
                const DWORD err = GetLastError();
                closeOurs();
                CloseHandle(readPipe);
                return Error(systemErrorText(err));
            }
            six.lpAttributeList = inherit->list();
            // The attribute list is read only when cb gives the extended size and the flag below
            // is set; without capture the plain size stays.
            si.cb = sizeof six;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }

        PROCESS_INFORMATION pi{};
        const BOOL started = CreateProcessW(app.c_str(), cmdBuf.data(), nullptr, nullptr, capture ? TRUE : FALSE,
                                            flags, nullptr, nullptr, &si, &pi);
        // Taken before closeOurs, whose CloseHandle calls could overwrite the last error.
        const DWORD startError = started ? 0 : GetLastError();
        // Must come before the read loop: while this process still held the write end, ReadFile
        // would never see the end of the output and would block after the child had exited.
        closeOurs();  // the child holds its own copies
        if (!started) {
            if (readPipe) CloseHandle(readPipe);
            return Error::system("не удалось запустить " + req.program + ": " + systemErrorText(startError),
                                 static_cast<int>(startError));
        }
        CloseHandle(pi.hThread);

        ProcessResult result;
        if (!req.wait) {
            // Closing the handle does not end the child; it goes on running, and the result keeps
            // its default values.
            CloseHandle(pi.hProcess);  // never awaited
            return result;
        }
        // The pipe is drained before the wait. In the other order, a child that filled the pipe
        // would block on its write while this thread waited for it to exit.
        if (capture) {
            char buf[4096];
            DWORD n = 0;
            while (ReadFile(readPipe, buf, sizeof buf, &n, nullptr) && n > 0) result.stdoutText.append(buf, n);
            CloseHandle(readPipe);
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        // Codes above the int range turn negative: 0xC0000005, an access violation, becomes
        // -1073741819.
        result.exitStatus = static_cast<int>(code);
        return result;
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> makeHostProcessRunner() { return std::make_shared<WindowsProcessRunner>(); }

}  // namespace oskelo
