// The notification-area icon on Windows, for real under Wine: it exists while the tray runs and
// is gone once the tray has quit.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/one_shot.h"
#include "platform/host_facilities.h"
#include "platform/tray.h"
#include "shell/tray_icon.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

// Asks the shell to change the tooltip of the icon (window, id 1): it accepts only for an icon
// it holds.
bool shellHoldsIcon(HWND window) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"probe");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// Whether the shell still held the icon while the tray's window was being destroyed (-1: not
// seen). Wine drops a destroyed window's icons by itself, Windows leaves them behind: only at
// this point does an icon that the tray failed to remove show under Wine.
std::atomic<HWND> watchedWindow{nullptr};
std::atomic<int> heldAtDestroy{-1};

LRESULT CALLBACK watchDestroy(int code, WPARAM wp, LPARAM lp) {
    const auto* m = reinterpret_cast<const CWPSTRUCT*>(lp);
    if (code == HC_ACTION && m->message == WM_DESTROY && m->hwnd == watchedWindow)
        heldAtDestroy = shellHoldsIcon(m->hwnd) ? 1 : 0;
    return CallNextHookEx(nullptr, code, wp, lp);
}

TEST(TrayWindows, IconIsCreatedWhileRunningAndRemovedAtQuit) {
    auto tray = makeHostTray();
    ASSERT_TRUE(tray->available());
    OneShot ready;
    auto running = std::async(std::launch::async, [&] {
        tray->run(
            [&] {
                tray->setIcon(generateTrayIcon());
                tray->setTooltip("Oskelo Share");
                ready.raise();
            },
            [] {});
    });
    ASSERT_TRUE(ready.waitFor(10s));
    HWND window = nullptr;
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        window = FindWindowW(L"OskeloShareTrayWindow", nullptr);
        held = window && shellHoldsIcon(window);
        if (!held) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(held) << "no icon in the notification area";
    watchedWindow = window;
    HHOOK hook = window ? SetWindowsHookExW(WH_CALLWNDPROC, &watchDestroy, nullptr,
                                            GetWindowThreadProcessId(window, nullptr))
                        : nullptr;

    tray->quit();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    if (hook) UnhookWindowsHookEx(hook);
    ASSERT_NE(hook, nullptr) << "no window of the tray to watch";
    EXPECT_EQ(heldAtDestroy, 0) << "the tray's window was destroyed with its icon still shown (-1: not seen)";
    EXPECT_FALSE(shellHoldsIcon(window)) << "the icon outlived the tray";
}

}  // namespace
}  // namespace oskelo
