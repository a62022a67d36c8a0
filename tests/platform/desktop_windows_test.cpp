// The Windows desktop facilities for real, under Wine: the instance mutex across processes, the
// autostart value through reg, the clipboard, the notice box, and the stop requests that Windows
// sends a windowed program.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/one_shot.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/host_facilities.h"
#include "platform/process_runner.h"
#include "platform/windows/shell_commands_windows.h"
#include "platform/windows/stop_requests_windows.h"
#include "platform/windows/utf16_windows.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

// Runs the helper program in the given mode and returns what it printed. If the run fails, the
// test is marked as failed here and the caller gets an empty string.
std::string childSays(const std::string& mode) {
    ProcessRequest req;
    req.program = test::buildDir() + "/oskelo-test-child.exe";
    req.args = {mode};
    req.captureStdout = true;
    auto r = makeHostProcessRunner()->run(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? r->stdoutText : "";
}

TEST(DesktopWindows, OneInstancePerSessionAcrossProcesses) {
    // No process runner is passed, since taking the instance lock does not start a program.
    auto desktop = makeHostDesktop(nullptr);
    auto mine = desktop->acquireSingleInstance();
    ASSERT_TRUE(mine.acquired);
    ASSERT_TRUE(mine.lock);
    EXPECT_EQ(childSays("instance"), "busy\n") << "a second process finds the mutex taken";
    mine.lock->release();
    EXPECT_EQ(childSays("instance"), "acquired\n") << "released with the lock";
}

// The Run value's data as Windows stores it, or none.
std::optional<std::wstring> runValue() {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    // Only a plain string value is accepted, so a value of another type also reads as none.
    // RegGetValueW ends the string with a null, which lets the buffer be turned into a wstring
    // without using the size.
    const LSTATUS st = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                    L"OskeloShareAgent", RRF_RT_REG_SZ, nullptr, buf, &size);
    if (st != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buf);
}

TEST(DesktopWindows, AutostartValueRoundTripThroughReg) {
    auto desktop = makeHostDesktop(makeHostProcessRunner());
    // Removing a value that does not exist counts as a failure, so a false result is fine here as
    // long as no value is left.
    ASSERT_TRUE(desktop->setAutostart(false) || !runValue()) << "a clean start";
    EXPECT_FALSE(desktop->isAutostartEnabled());

    ASSERT_TRUE(desktop->setAutostart(true));
    EXPECT_TRUE(desktop->isAutostartEnabled());
    const std::string exe = desktop->getExePath();
    ASSERT_FALSE(exe.empty());
    // The value is read straight from the registry, not through the desktop, so the stored form is
    // checked as well. The quotes keep a path with spaces together as one program name.
    EXPECT_EQ(runValue(), win::toWide("\"" + exe + "\"")) << "the quoted path of this very program";

    ASSERT_TRUE(desktop->setAutostart(false));
    EXPECT_FALSE(desktop->isAutostartEnabled());
    EXPECT_FALSE(runValue());
    EXPECT_FALSE(desktop->setAutostart(false)) << "deleting a missing value is reg's failure";
}

// Returns an empty string when the clipboard cannot be opened or holds no Unicode text. The handle
// still belongs to the clipboard, so it is unlocked but not freed, and the text is copied before
// the clipboard is closed.
std::wstring clipboardText() {
    std::wstring out;
    if (!OpenClipboard(nullptr)) return out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

TEST(DesktopWindows, ClipboardHoldsTheLastTextAsUnicode) {
    auto clipboard = makeHostClipboard();
    ASSERT_TRUE(clipboard->init());
    ASSERT_TRUE(clipboard->writeText("https://share.example/a/?token=1"));
    ASSERT_TRUE(clipboard->writeText("https://share.example/Отчёт/?token=2"));
    // The Cyrillic letters are written as code points, so the expected value does not depend on
    // the conversion being tested.
    EXPECT_EQ(clipboardText(), L"https://share.example/\u041e\u0442\u0447\u0451\u0442/?token=2");
}

// The top-level window of this process with this title, once it exists.
HWND waitForWindow(const std::wstring& title, std::chrono::milliseconds timeout) {
    // Looks every 50 ms and returns null once the time is up; the steady clock keeps the limit
    // independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (HWND h = FindWindowW(nullptr, title.c_str())) return h;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

TEST(DesktopWindows, NoticeBoxShowsTitleAndTextAndReturnsWhenClosed) {
    auto desktop = makeHostDesktop(nullptr);
    const std::string title = "Oskelo Share — Агент запущен";
    const std::string text = "Папка для отправки: C:\\Иван\\ShareOskelo";
    // The call blocks until the box is closed, so it runs on another thread while this one finds
    // and closes the box. The strings are captured by reference; the future is declared after them
    // and its destructor waits for the call, so they outlive it.
    auto shown = std::async(std::launch::async, [&] { desktop->showInfoBox(title, text); });
    HWND box = waitForWindow(win::toWide(title), 10s);
    ASSERT_NE(box, nullptr) << "no notice box appeared";
    EXPECT_EQ(shown.wait_for(0ms), std::future_status::timeout) << "it waits for the user";
    wchar_t body[512] = {};
    GetDlgItemTextW(box, 0xFFFF, body, 512);  // the message text's control
    EXPECT_EQ(std::wstring(body), win::toWide(text));
    // Posts the command that pressing the OK button would send.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(shown.wait_for(10s), std::future_status::ready) << "closing the box ends the call";
}

TEST(StopRequestsWindows, CloseAndSessionEndRaiseStop) {
    auto stop = std::make_shared<OneShot>();
    auto finished = std::make_shared<OneShot>();
    win::StopRequests requests(stop, finished, 5s, false);
    ASSERT_NE(requests.window(), nullptr);
    // Other tests' windows of the class may exist meanwhile: ours must be among them.
    HWND found = nullptr;
    // Each search continues after the window found last and ends with null, so all top-level
    // windows of the class are compared with ours.
    for (HWND h = nullptr; (h = FindWindowExW(nullptr, h, win::StopRequests::kWindowClass, nullptr));)
        if (h == requests.window()) found = h;
    EXPECT_EQ(found, requests.window()) << "another program finds it by its class";
    // Posting returns at once, so the test then waits for the stop signal. Default handling of
    // WM_CLOSE would destroy the window, so it survives only if its own handler takes the message.
    PostMessageW(found, WM_CLOSE, 0, 0);
    EXPECT_TRUE(stop->waitFor(5s));
    EXPECT_TRUE(IsWindow(found)) << "the window stays until the program ends";
}

TEST(StopRequestsWindows, SessionEndWaitsForTheProgramToFinish) {
    auto stop = std::make_shared<OneShot>();
    auto finished = std::make_shared<OneShot>();
    win::StopRequests requests(stop, finished, 5s, false);
    ASSERT_NE(requests.window(), nullptr);
    // This thread plays the program: it waits for the stop request, takes 300 ms to wind down,
    // then reports that it has finished.
    std::thread mainThread([&] {
        stop->wait();
        std::this_thread::sleep_for(300ms);  // the program winds down
        finished->raise();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendMessageW(requests.window(), WM_QUERYENDSESSION, 0, 0), TRUE);
    // SendMessageW returns only after the handler does, so the elapsed time shows how long the
    // session end was held back. TRUE says that the session really is ending.
    SendMessageW(requests.window(), WM_ENDSESSION, TRUE, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    mainThread.join();
    EXPECT_TRUE(stop->raised());
    EXPECT_TRUE(finished->raised()) << "the handler returned before the program finished";
    // The limit is a little below the 300 ms wind-down, which leaves room for timer inaccuracy.
    EXPECT_GE(took, 250ms);
}

// The agent's way out when Windows asks it to end and start-up does not finish in time: the
// process ends after the grace period (here 0.5 s) instead of staying on.
TEST(StopRequestsWindows, CloseRequestEndsAProgramThatDoesNotFinish) {
    test::TempDir t;
    const auto handleFile = t.path() / "window";
    ProcessRequest req;
    req.program = test::buildDir() + "/oskelo-test-child.exe";
    req.args = {"stop-window", handleFile.string()};
    req.captureStdout = true;
    // run() returns only when the child has ended, so it is started on another thread and its
    // future tells when the child is gone.
    auto child = std::async(std::launch::async, [&] { return makeHostProcessRunner()->run(req); });
    // The child names its window (other tests' windows of the class may exist meanwhile).
    HWND window = nullptr;
    // At most 200 tries 50 ms apart, about 10 seconds in all. The handle is parsed, as
    // hexadecimal, only once the text ends with a line feed; a half-written number would name a
    // wrong window.
    for (int i = 0; i < 200 && !window; ++i) {
        const std::string text = test::readFile(handleFile);
        if (!text.empty() && text.back() == '\n')
            window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(text, nullptr, 16)));
        else
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(window, nullptr) << "the child's stop window did not appear";
    PostMessageW(window, WM_CLOSE, 0, 0);
    // Waiting with a limit first keeps get() from blocking for as long as a child that stays on.
    ASSERT_EQ(child.wait_for(20s), std::future_status::ready) << "the child stayed on";
    auto r = child.get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->stdoutText, "stop\n");
    EXPECT_EQ(r->exitStatus, 0);
}

}  // namespace
}  // namespace oskelo
