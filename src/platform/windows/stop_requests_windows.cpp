#include "platform/windows/stop_requests_windows.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace oskelo::win {

namespace {

// The console control handler has no context argument: the one instance stands here.
std::atomic<const StopRequests*> gInstance{nullptr};

BOOL WINAPI onConsoleControl(DWORD event) {
    const StopRequests* self = gInstance.load();
    if (!self) return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        self->request();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns.
        self->requestAndWait();
        return TRUE;
    default: return FALSE;
    }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    const auto* self = reinterpret_cast<const StopRequests*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
        // The session ends and the process with it once this returns.
        if (wp && self) self->requestAndWait();
        return 0;
    case WM_CLOSE:
        if (self) self->request();
        return 0;  // the window stays until the destructor lets it go
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

StopRequests::StopRequests(OneShotPtr stop, OneShotPtr finished, std::chrono::milliseconds grace,
                           bool endLateProcess)
    : stop_(std::move(stop)), finished_(std::move(finished)), grace_(grace), endLateProcess_(endLateProcess) {
    gInstance.store(this);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    windowThread_ = std::thread([this, ready] { windowLoop(ready); });
    WaitForSingleObject(ready, INFINITE);  // window_ and windowThreadId_ are set
    CloseHandle(ready);
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    gInstance.store(nullptr);
    if (window_) PostMessageW(window_, WM_APP, 0, 0);
    else if (windowThreadId_) PostThreadMessageW(windowThreadId_, WM_QUIT, 0, 0);
    if (windowThread_.joinable()) windowThread_.join();
}

bool StopRequests::requestAndWait() const {
    stop_->raise();
    return finished_->waitFor(grace_);
}

void StopRequests::request() const {
    if (!endLateProcess_) {
        stop_->raise();
        return;
    }
    if (!requestAndWait()) {  // start-up did not get to its end in time
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

void StopRequests::windowLoop(HANDLE ready) {
    windowThreadId_ = GetCurrentThreadId();
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = module;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    // A top-level window (never shown): message-only windows get no session-end messages.
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = hwnd;
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists now
    SetEvent(ready);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_APP && msg.hwnd == hwnd) {
            DestroyWindow(hwnd);  // WM_DESTROY posts WM_QUIT
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace oskelo::win
