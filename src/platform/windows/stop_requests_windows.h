// The ways Windows asks a program to end, turned into one raise of a stop signal: console control
// events (Ctrl+C, Ctrl+Break, console closed, log-off, shutdown) and, for the windowed program
// that has no console, the session-end and close messages sent to a hidden top-level window.
// Where Windows ends the process as soon as the handler returns (session end, console closed),
// the handler first waits up to the grace period for `finished`; after the other requests (Ctrl+C,
// WM_CLOSE) the process is ended when `finished` has not come within the grace period, as after a
// termination signal on Linux, unless `endLateProcess` is false. Windows builds only.
//
// Thread-safety: built and destroyed on one thread; the handlers run on Windows' threads and on
// the window's own thread and only raise and wait on the two signals. One instance per process.
#pragma once

#include <windows.h>

#include <chrono>
#include <thread>

#include "base/one_shot.h"

namespace oskelo::win {

class StopRequests {
public:
    // The hidden window's class, by which another program (or a test) finds it to post WM_CLOSE.
    static constexpr const wchar_t* kWindowClass = L"OskeloShareAgentStopRequests";

    StopRequests(OneShotPtr stop, OneShotPtr finished, std::chrono::milliseconds grace, bool endLateProcess = true);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    HWND window() const { return window_; }  // null when it could not be made

    // Called by the handlers: raises stop, then waits for finished up to the grace period.
    // True when finished was raised in time.
    bool requestAndWait() const;
    // Raises stop; then, unless disabled, ends the process when finished does not come in time.
    void request() const;

private:
    void windowLoop(HANDLE ready);

    OneShotPtr stop_;
    OneShotPtr finished_;
    std::chrono::milliseconds grace_;
    bool endLateProcess_;
    HWND window_ = nullptr;
    DWORD windowThreadId_ = 0;
    std::thread windowThread_;
};

}  // namespace oskelo::win
