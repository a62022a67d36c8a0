// Clipboard writer on Windows: the text as CF_UNICODETEXT. Built only for Windows.
#include "platform/windows/utf16_windows.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/host_facilities.h"

namespace oskelo {

namespace {

// Another program may hold the clipboard open for a moment; it is asked again this often.
constexpr int kOpenAttempts = 5;
constexpr std::chrono::milliseconds kOpenRetryDelay{20};

bool openClipboard() {
    for (int i = 0; i < kOpenAttempts; ++i) {
        // No owner window: the data is handed over at once, never rendered on request.
        if (OpenClipboard(nullptr)) return true;
        std::this_thread::sleep_for(kOpenRetryDelay);
    }
    return false;
}

// A movable global block holding `text` with its terminating zero, as the clipboard takes it.
HGLOBAL copyToGlobal(const std::wstring& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!mem) return nullptr;
    void* p = GlobalLock(mem);
    if (!p) {
        GlobalFree(mem);
        return nullptr;
    }
    std::memcpy(p, text.c_str(), bytes);
    GlobalUnlock(mem);
    return mem;
}

class WindowsClipboard final : public Clipboard {
public:
    Status init() override { return {}; }  // nothing to prepare: every write opens the clipboard

    Status writeText(const std::string& text) override {
        const std::wstring wide = win::toWide(text);
        std::lock_guard lk(m_);  // one write at a time; the last one wins
        if (!openClipboard()) return Error("clipboard: " + win::systemErrorText(GetLastError()));
        Status st;
        if (!EmptyClipboard()) {
            st = Error("clipboard: " + win::systemErrorText(GetLastError()));
        } else if (HGLOBAL mem = copyToGlobal(wide); !mem) {
            st = Error("clipboard: " + win::systemErrorText(GetLastError()));
        } else if (!SetClipboardData(CF_UNICODETEXT, mem)) {
            st = Error("clipboard: " + win::systemErrorText(GetLastError()));
            GlobalFree(mem);  // still ours when the clipboard did not take it
        }
        CloseClipboard();
        return st;
    }

private:
    std::mutex m_;
};

}  // namespace

std::shared_ptr<Clipboard> makeHostClipboard() { return std::make_shared<WindowsClipboard>(); }

}  // namespace oskelo
