// The Windows side of ChildProcess: CreateProcessW with the output on an anonymous pipe, which is
// read by peeking (such a pipe cannot wait with a timeout), and a stop asked for as the agent
// expects it from Windows: WM_CLOSE to its hidden stop window.
#include "platform/windows/windows_api.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "platform/windows/stop_requests_windows.h"
#include "platform/windows/utf16_windows.h"
#include "platform/windows_command_line.h"
#include "support/processes.h"

namespace oskelo::test {

namespace {

// Environment names are compared without regard to letter case on Windows.
struct NoCaseLess {
    // Names differing only in case compare as equal, so neither is less and the map holds one
    // entry for both. An inherited "Path" and a change to "PATH" therefore meet in one entry,
    // which keeps the spelling "Path" and takes the new value.
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_LESS_THAN;
    }
};

// The test's environment with `changes` applied, as a block for CreateProcessW.
std::vector<wchar_t> environmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::map<std::wstring, std::wstring, NoCaseLess> env;
    if (wchar_t* all = GetEnvironmentStringsW()) {
        for (const wchar_t* e = all; *e; e += wcslen(e) + 1) {
            const std::wstring kv(e);
            // Only the first '=' after the start splits: "A=b=c" gives the name "A" and the value
            // "b=c", and "=C:=C:\work" gives the name "=C:".
            const auto eq = kv.find(L'=', 1);  // names such as "=C:" start with '='
            if (eq != std::wstring::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        FreeEnvironmentStringsW(all);
    }
    // Applied last so that a change overrides the inherited value. An empty value leaves the
    // variable set to nothing; it does not remove it.
    for (const auto& [k, v] : changes) env[win::toWide(k)] = win::toWide(v);
    std::vector<wchar_t> block;
    for (const auto& [k, v] : env) {
        block.insert(block.end(), k.begin(), k.end());
        block.push_back(L'=');
        block.insert(block.end(), v.begin(), v.end());
        block.push_back(L'\0');
    }
    // The entries are null-terminated one after another, and this extra null marks the end of the
    // block.
    block.push_back(L'\0');
    return block;
}

// Returns a duplicate that a child can inherit, leaving the original's own inherit flag alone, or
// null when there is no usable handle. The caller closes the duplicate.
HANDLE inheritableCopy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

struct StopWindowSearch {
    DWORD processId;
    int posted = 0;
};

// Returns TRUE even after a match so that EnumWindows goes on. Posting only queues the message, so
// a child that does not respond cannot block the test.
BOOL CALLBACK postCloseToStopWindow(HWND hwnd, LPARAM lp) {
    auto* search = reinterpret_cast<StopWindowSearch*>(lp);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    // The class name alone would also match the stop window of another agent running on the
    // machine.
    if (owner != search->processId) return TRUE;
    wchar_t cls[128] = {};
    GetClassNameW(hwnd, cls, 128);
    if (std::wstring(cls) == win::StopRequests::kWindowClass && PostMessageW(hwnd, WM_CLOSE, 0, 0)) ++search->posted;
    return TRUE;
}

}  // namespace

// TerminateProcess only begins the end of the process, so the wait makes sure that the child is
// gone before the test goes on, for example to delete files it had open.
ChildProcess::~ChildProcess() {
    if (started_ && !status_) {
        TerminateProcess(process_, kKilledExitCode);
        WaitForSingleObject(process_, INFINITE);
    }
    if (process_) CloseHandle(process_);
    if (outPipe_) CloseHandle(outPipe_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, const ChildOptions& opts,
                         std::string* error) {
    auto fail = [&](const std::string& what, DWORD err) {
        if (error) *error = what + ": " + win::systemErrorText(err);
        return false;
    };
    // The flag stays set after the child has ended, so one object starts at most one child.
    if (started_) return fail("already started", ERROR_BUSY);

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail("pipe", GetLastError());
    // The security attributes made both ends inheritable, but the child needs only the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // Reading from NUL gives end of file at once, so a child that reads its input does not wait
    // for the test's console.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE err = opts.mergeStderr ? nullptr : inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));

    // Only these handles go to the child, not those of children started at the same time.
    std::vector<HANDLE> inherit{writeEnd};
    if (nul != INVALID_HANDLE_VALUE) inherit.push_back(nul);
    if (err) inherit.push_back(err);
    SIZE_T size = 0;
    // This call only reports the size the list needs; the second one initializes it in the
    // allocated buffer.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    // The list keeps a pointer to the handles, not a copy, so the vector must stay alive and
    // unchanged until the process has been created.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(), inherit.size() * sizeof(HANDLE),
                              nullptr, nullptr);

    STARTUPINFOEXW six{};
    six.StartupInfo.cb = sizeof six;
    six.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    six.StartupInfo.hStdInput = nul;
    six.StartupInfo.hStdOutput = writeEnd;
    six.StartupInfo.hStdError = opts.mergeStderr ? writeEnd : err;
    six.lpAttributeList = list;

    const std::wstring app = win::toWide(program);
    // CreateProcessW may write into the command line, so this string cannot be const.
    std::wstring cmd = win::toWide(buildWindowsCommandLine(program, args));
    auto env = environmentBlock(opts.env);
    const std::wstring dir = win::toWide(opts.workingDir);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(),
                                   dir.empty() ? nullptr : dir.c_str(), &six.StartupInfo, &pi);
    // Saved at once because the cleanup calls below can overwrite the last error.
    const DWORD startError = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(list);
    // The parent must give up its write end, or the pipe would never break when the child exits
    // and the reader would never see the end of the output.
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (err) CloseHandle(err);
    if (!ok) {
        CloseHandle(readEnd);
        return fail("cannot start " + program, startError);
    }
    CloseHandle(pi.hThread);
    // While this handle is open Windows does not reuse the process ID, which terminate() relies on
    // to match windows.
    process_ = pi.hProcess;
    processId_ = pi.dwProcessId;
    outPipe_ = readEnd;
    started_ = true;
    eof_ = false;
    buf_.clear();
    status_.reset();
    return true;
}

bool ChildProcess::running() {
    if (!started_ || status_) return false;
    // A wait of zero only polls, but it also records the exit status if the child has ended.
    return !wait(std::chrono::milliseconds(0)).has_value();
}

// True means that at least one byte was added to the buffer. False means the deadline passed or
// the output ended, and the end-of-file flag tells which. The pipe is peeked before the clock is
// checked, so a deadline already past still collects waiting output.
bool ChildProcess::fillBuffer(std::chrono::steady_clock::time_point until) {
    if (!outPipe_ || eof_) return false;
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(outPipe_, nullptr, 0, nullptr, &avail, nullptr)) {
            eof_ = true;  // every write end is closed
            return false;
        }
        if (avail > 0) {
            char chunk[4096];
            DWORD got = 0;
            // At most one chunk is taken per call: with 10000 bytes waiting, 4096 are read and the
            // rest stays for the next calls.
            if (!ReadFile(outPipe_, chunk, std::min<DWORD>(avail, sizeof chunk), &got, nullptr) || got == 0) {
                eof_ = true;
                return false;
            }
            buf_.append(chunk, got);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Only asks for the stop and does not wait for it. A child without a stop window, perhaps because
// it has not created one yet, is killed instead.
void ChildProcess::terminate() {
    if (!started_ || status_) return;
    StopWindowSearch search{processId_};
    EnumWindows(postCloseToStopWindow, reinterpret_cast<LPARAM>(&search));
    if (search.posted == 0) kill();
}

void ChildProcess::kill() {
    if (started_ && !status_) TerminateProcess(process_, kKilledExitCode);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (!started_) return std::nullopt;
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    // Asked only after the process has ended, so that a code of 259 cannot be confused with
    // STILL_ACTIVE. The cast turns large codes negative: 0xC0000005 becomes -1073741819.
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return status_;
}

std::string selfExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path that does not fit is cut and the buffer size returned, so only a smaller count is
        // complete. The buffer grows from 260 to 520, 1040 and so on. A failed call returns 0 and
        // gives an empty string.
        if (n < path.size()) return win::toUtf8(std::wstring_view(path.data(), n));
        path.resize(path.size() * 2);
    }
}

}  // namespace oskelo::test
