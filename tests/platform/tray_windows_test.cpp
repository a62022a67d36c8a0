// The notification-area icon on Windows, for real under Wine: it exists while the tray runs and
// is gone once the tray has quit.
#include <windows.h>
#include <shellapi.h>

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

    tray->quit();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    if (window) EXPECT_FALSE(shellHoldsIcon(window)) << "the icon outlived the tray";
}

}  // namespace
}  // namespace oskelo
