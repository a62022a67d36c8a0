// The Windows tray: a hidden top-level window on the thread that calls `run` (the main thread),
// the notification-area icon through Shell_NotifyIconW and a popup menu on either click. Other
// threads change the model and post one message; the window applies the changes to the icon and
// to the menu, also while the menu is open (its modal loop dispatches the message). Built only
// for Windows; links user32 and shell32.
#include "platform/windows/utf16_windows.h"

#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host_facilities.h"
#include "platform/tooltip_fit.h"
#include "platform/tray_model.h"

namespace oskelo {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;   // clicks on the icon
constexpr UINT kApplyMessage = WM_APP + 2;  // the model changed
constexpr UINT kQuitMessage = WM_APP + 3;
// The tooltip field holds 128 UTF-16 units with the terminating zero.
constexpr std::size_t kTooltipUnits = 127;
constexpr const wchar_t* kWindowClass = L"OskeloShareTrayWindow";

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The ICO file's image closest to the small-icon size, as an icon handle; null when none reads.
HICON iconFromIco(const std::vector<std::uint8_t>& ico) {
    if (ico.size() < 6 || ico[2] != 1 || ico[3] != 0) return nullptr;
    const int want = GetSystemMetrics(SM_CXSMICON);
    const std::size_t count = ico[4] | (ico[5] << 8);
    std::size_t best = SIZE_MAX;
    int bestDiff = 1 << 30;
    for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
        const int w = ico[6 + 16 * i] == 0 ? 256 : ico[6 + 16 * i];
        const int diff = w >= want ? w - want : (want - w) * 2;  // prefer shrinking to enlarging
        if (diff < bestDiff) {
            bestDiff = diff;
            best = i;
        }
    }
    if (best == SIZE_MAX) return nullptr;
    const std::size_t e = 6 + 16 * best;
    const std::size_t bytes = le32(ico, e + 8), at = le32(ico, e + 12);
    if (at > ico.size() || bytes > ico.size() - at) return nullptr;
    return CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + at), static_cast<DWORD>(bytes), TRUE,
                                    0x00030000, want, want, LR_DEFAULTCOLOR);
}

class WindowsTray final : public ModelTray {
public:
    bool available() override { return true; }

    void run(std::function<void()> ready, std::function<void()> onExit) override {
        onExit_ = std::move(onExit);
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowsTray::windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = kWindowClass;
        RegisterClassExW(&wc);
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A top-level window that is never shown: it receives the session-end messages and the
        // taskbar's restart broadcast, which a message-only window would not.
        HWND hwnd = CreateWindowExW(0, kWindowClass, L"Oskelo Share", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, inst, this);
        if (!hwnd) {
            // No icon can be shown; the agent still builds its menu and works until told to stop.
            readyThread_ = std::thread(std::move(ready));
            {
                std::unique_lock lk(m_);
                quitCv_.wait(lk, [&] { return quitRequested_; });
            }
            readyThread_.join();
            callExitHook();
            return;
        }
        {
            std::lock_guard lk(m_);
            hwnd_ = hwnd;
            if (quitRequested_) PostMessageW(hwnd, kQuitMessage, 0, 0);
        }
        addIcon();
        readyThread_ = std::thread(std::move(ready));

        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        {
            std::lock_guard lk(m_);
            hwnd_ = nullptr;
        }
        endClicks();
        if (readyThread_.joinable()) readyThread_.join();
        if (menu_) DestroyMenu(menu_);
        if (icon_) DestroyIcon(icon_);
        callExitHook();
    }

    void quit() override {
        endClicks();
        std::lock_guard lk(m_);
        quitRequested_ = true;
        quitCv_.notify_all();
        if (hwnd_) PostMessageW(hwnd_, kQuitMessage, 0, 0);
    }

protected:
    void changed() override {
        std::lock_guard lk(m_);
        if (!hwnd_ || applyPosted_) return;
        applyPosted_ = true;
        PostMessageW(hwnd_, kApplyMessage, 0, 0);
    }

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* t = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!t) return DefWindowProcW(hwnd, msg, wp, lp);
        if (msg == t->taskbarCreated_ && msg != 0) {
            // The taskbar restarted: the icon has to be added again.
            t->iconAdded_ = false;
            t->addIcon();
            return 0;
        }
        switch (msg) {
            case kIconMessage:
                if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) t->openMenu();
                return 0;
            case kApplyMessage:
                t->apply();
                return 0;
            case kQuitMessage:
                t->removeIcon();
                DestroyWindow(hwnd);
                return 0;
            case WM_ENDSESSION:
                if (wp) {
                    // The session ends: the process goes with it once this returns.
                    t->removeIcon();
                    t->callExitHook();
                }
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

    HWND window() {
        std::lock_guard lk(m_);
        return hwnd_;
    }

    NOTIFYICONDATAW iconData() {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = window();
        nid.uID = kIconId;
        return nid;
    }

    void fillTip(NOTIFYICONDATAW& nid) {
        const std::wstring tip = win::toWide(fitUtf16Units(tooltip(), kTooltipUnits));
        std::memcpy(nid.szTip, tip.c_str(), (tip.size() + 1) * sizeof(wchar_t));
    }

    void addIcon() {
        NOTIFYICONDATAW nid = iconData();
        nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
        nid.uCallbackMessage = kIconMessage;
        nid.hIcon = icon_;
        fillTip(nid);
        iconAdded_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    }

    void removeIcon() {
        if (!iconAdded_) return;
        NOTIFYICONDATAW nid = iconData();
        Shell_NotifyIconW(NIM_DELETE, &nid);
        iconAdded_ = false;
    }

    void callExitHook() {
        if (exitCalled_.exchange(true)) return;
        if (onExit_) onExit_();
    }

    // On the window's thread: the changes since the last call, to the icon and the menu.
    void apply() {
        {
            std::lock_guard lk(m_);
            applyPosted_ = false;
        }
        const TrayChanges c = takeChanges();
        if (c.icon || c.tooltip) {
            NOTIFYICONDATAW nid = iconData();
            nid.uFlags = NIF_TIP;
            if (c.icon) {
                if (HICON next = iconFromIco(icon())) {
                    if (icon_) DestroyIcon(icon_);
                    icon_ = next;
                }
                nid.uFlags |= NIF_ICON;
                nid.hIcon = icon_;
            }
            fillTip(nid);
            if (!iconAdded_) addIcon();
            else Shell_NotifyIconW(NIM_MODIFY, &nid);
        }
        const auto items = this->items();
        if (!menu_) menu_ = CreatePopupMenu();
        // Items are only ever added at the end, so the menu grows by the new ones.
        for (std::size_t i = menuCount_; i < items.size(); ++i) {
            const UINT id = static_cast<UINT>(i + 1);
            if (items[i].separator) AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
            else AppendMenuW(menu_, MF_STRING, id, L"");
            if (!items[i].separator) updateItem(id, items[i]);
        }
        menuCount_ = items.size();
        for (TrayItemId id : c.items)
            if (id >= 1 && static_cast<std::size_t>(id) <= items.size()) updateItem(static_cast<UINT>(id), items[id - 1]);
    }

    void updateItem(UINT id, const TrayItemState& s) {
        if (s.separator) return;
        std::wstring title = win::toWide(s.title);
        // "&" marks a mnemonic in menu texts: a literal one is doubled.
        std::wstring escaped;
        for (wchar_t ch : title) {
            escaped += ch;
            if (ch == L'&') escaped += L'&';
        }
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_STRING | MIIM_STATE;
        mi.dwTypeData = escaped.data();
        mi.fState = (s.enabled ? MFS_ENABLED : MFS_DISABLED) | (s.checked ? MFS_CHECKED : MFS_UNCHECKED);
        SetMenuItemInfoW(menu_, id, FALSE, &mi);
    }

    void openMenu() {
        if (!menu_) return;
        HWND hwnd = window();
        POINT pt;
        GetCursorPos(&pt);
        // The menu closes when the user clicks elsewhere only if our window is in front.
        SetForegroundWindow(hwnd);
        const UINT cmd = static_cast<UINT>(TrackPopupMenuEx(
            menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, hwnd, nullptr));
        PostMessageW(hwnd, WM_NULL, 0, 0);
        if (cmd != 0) deliverClick(static_cast<TrayItemId>(cmd));
    }

    std::mutex m_;  // guards hwnd_ and the flags other threads read
    std::condition_variable quitCv_;
    HWND hwnd_ = nullptr;
    bool quitRequested_ = false;
    bool applyPosted_ = false;
    // Touched only on the window's thread.
    UINT taskbarCreated_ = 0;
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    std::size_t menuCount_ = 0;
    bool iconAdded_ = false;
    std::function<void()> onExit_;
    std::atomic<bool> exitCalled_{false};
    std::thread readyThread_;
};

}  // namespace

std::shared_ptr<Tray> makeHostTray() { return std::make_shared<WindowsTray>(); }

}  // namespace oskelo
