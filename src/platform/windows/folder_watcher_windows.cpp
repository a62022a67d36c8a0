// Folder watcher on ReadDirectoryChangesW: one overlapped read per watched folder, all waited on
// by one reader thread together with a stop event and a wake event. Built only for Windows.
#include "platform/windows/utf16_windows.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path_rules.h"
#include "platform/folder_watcher.h"
#include "platform/host_facilities.h"

namespace oskelo {

namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

// 64 KiB: the largest buffer that also works for folders on network shares.
constexpr std::size_t kBufferDwords = 64 * 1024 / sizeof(DWORD);

// The stop and wake events take two of the MAXIMUM_WAIT_OBJECTS slots.
constexpr std::size_t kMaxFolders = MAXIMUM_WAIT_OBJECTS - 2;

constexpr const char* kOverflowText = "folder change buffer overflowed; events were lost";

unsigned toOps(DWORD action) {
    switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME: return OpCreated;
    case FILE_ACTION_REMOVED: return OpRemoved;
    case FILE_ACTION_RENAMED_OLD_NAME: return OpRenamed;
    case FILE_ACTION_MODIFIED: return OpWritten;
    default: return 0;
    }
}

FolderEvent errorEvent(std::string text) {
    FolderEvent e;
    e.isError = true;
    e.errorText = std::move(text);
    return e;
}

// One watched folder: its directory handle, the overlapped read and the buffer it fills.
struct Watch {
    std::string folder;  // event paths are formed from this text, as the scan forms them
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;  // the read's completion event (manual reset)
    OVERLAPPED ov{};
    std::vector<DWORD> buf = std::vector<DWORD>(kBufferDwords);  // DWORD-aligned records
    bool pending = false;  // a read is in flight

    ~Watch() {
        if (pending) {  // the read must be over before its buffer and OVERLAPPED go
            CancelIoEx(dir, &ov);
            DWORD n = 0;
            GetOverlappedResult(dir, &ov, &n, TRUE);
        }
        if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
        if (done) CloseHandle(done);
    }
};

class WindowsFolderWatcher final : public FolderWatcher {
public:
    WindowsFolderWatcher(HANDLE stop, HANDLE wake) : stop_(stop), wake_(wake) {}

    ~WindowsFolderWatcher() override {
        close();
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();  // released from its own closing callback
            else
                reader_.join();
        }
        releaseAll();
        CloseHandle(stop_);
        CloseHandle(wake_);
    }

    Status add(const std::string& folder) override {
        std::lock_guard lk(m_);
        if (closed_) return Error("watcher closed");
        if (watches_.size() >= kMaxFolders) return Error("too many folders watched");
        auto w = std::make_unique<Watch>();
        w->folder = folder;
        w->dir = CreateFileW(win::toWide(folder).c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (w->dir == INVALID_HANDLE_VALUE)
            return Error("watch " + folder + ": " + win::systemErrorText(GetLastError()));
        w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!w->done) return Error("watch " + folder + ": " + win::systemErrorText(GetLastError()));
        watches_.push_back(std::move(w));
        SetEvent(wake_);  // the reader thread starts the folder's first read
        return {};
    }

    Status remove(const std::string& folder) override {
        std::lock_guard lk(m_);
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const auto& w) { return samePath(w->folder, folder, PathRules::Windows); });
        if (it == watches_.end()) return Error("folder not watched: " + folder);
        if ((*it)->pending) CancelIoEx((*it)->dir, &(*it)->ov);
        retired_.push_back(std::move(*it));  // the reader thread lets it go once its read is over
        watches_.erase(it);
        SetEvent(wake_);
        return {};
    }

    void start(std::function<void(FolderEvent)> onEvent, std::function<void()> onClosed) override {
        reader_ = std::thread([this, onEvent = std::move(onEvent), onClosed = std::move(onClosed)] {
            readLoop(onEvent);
            releaseAll();
            if (onClosed) onClosed();  // may release the watcher: nothing of it is used after this
        });
    }

    void close() override {
        {
            std::lock_guard lk(m_);
            if (closed_) return;
            closed_ = true;
        }
        SetEvent(stop_);
    }

private:
    // Starts the next read of `w`; called with m_ held, on the reader thread only, because a
    // read is cancelled when the thread that started it ends.
    bool arm(Watch& w) {
        ResetEvent(w.done);
        w.ov = OVERLAPPED{};
        w.ov.hEvent = w.done;
        if (!ReadDirectoryChangesW(w.dir, w.buf.data(), static_cast<DWORD>(w.buf.size() * sizeof(DWORD)), FALSE,
                                   kNotifyFilter, nullptr, &w.ov, nullptr))
            return false;
        w.pending = true;
        return true;
    }

    void readLoop(const std::function<void(FolderEvent)>& onEvent) {
        for (;;) {
            std::vector<HANDLE> handles{stop_, wake_};
            std::vector<Watch*> order;
            std::vector<FolderEvent> failures;
            {
                std::lock_guard lk(m_);
                if (closed_) return;
                retired_.clear();  // waits for any cancelled read, then closes
                for (auto it = watches_.begin(); it != watches_.end();) {
                    Watch& w = **it;
                    if (!w.pending && !arm(w)) {
                        failures.push_back(
                            errorEvent("watch " + w.folder + ": " + win::systemErrorText(GetLastError())));
                        it = watches_.erase(it);  // a folder that cannot be read any more is dropped
                        continue;
                    }
                    handles.push_back(w.done);
                    order.push_back(&w);
                    ++it;
                }
            }
            for (auto& e : failures) onEvent(std::move(e));

            const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
            if (r == WAIT_OBJECT_0) return;  // close()
            if (r == WAIT_OBJECT_0 + 1) continue;
            if (r < WAIT_OBJECT_0 + 2 || r >= WAIT_OBJECT_0 + handles.size()) return;  // wait failed
            Watch* w = order[r - WAIT_OBJECT_0 - 2];

            std::string folder;
            DWORD bytes = 0;
            DWORD err = 0;
            {
                std::lock_guard lk(m_);
                const bool live = std::any_of(watches_.begin(), watches_.end(),
                                              [&](const auto& x) { return x.get() == w; });
                if (!live) continue;  // removed meanwhile; its read is let go above
                if (!GetOverlappedResult(w->dir, &w->ov, &bytes, FALSE)) err = GetLastError();
                w->pending = false;
                folder = w->folder;
                if (err != 0 && err != ERROR_NOTIFY_ENUM_DIR) {
                    auto it = std::find_if(watches_.begin(), watches_.end(),
                                           [&](const auto& x) { return x.get() == w; });
                    retired_.push_back(std::move(*it));  // e.g. the folder itself was deleted
                    watches_.erase(it);
                }
            }
            // Only this thread starts reads, and a watch is let go only here, so the buffer
            // stays as it is while it is read without the lock.
            if (err == ERROR_NOTIFY_ENUM_DIR || (err == 0 && bytes == 0)) {
                onEvent(errorEvent(kOverflowText));
            } else if (err == ERROR_OPERATION_ABORTED) {
                continue;
            } else if (err != 0) {
                onEvent(errorEvent("watch " + folder + ": " + win::systemErrorText(err)));
            } else {
                deliver(folder, *w, bytes, onEvent);
            }
        }
    }

    static void deliver(const std::string& folder, const Watch& w, DWORD bytes,
                        const std::function<void(FolderEvent)>& onEvent) {
        const auto* base = reinterpret_cast<const unsigned char*>(w.buf.data());
        for (DWORD off = 0; off + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
            const std::size_t nameChars = info->FileNameLength / sizeof(WCHAR);
            const unsigned ops = toOps(info->Action);
            if (ops != 0 && nameChars > 0) {
                FolderEvent e;
                e.path = joinPath(folder, win::toUtf8(std::wstring_view(info->FileName, nameChars)),
                                  PathRules::Windows);
                e.ops = ops;
                onEvent(std::move(e));
            }
            if (info->NextEntryOffset == 0) break;
            off += info->NextEntryOffset;
        }
    }

    // Every watch let go, waiting for reads still in flight.
    void releaseAll() {
        std::lock_guard lk(m_);
        watches_.clear();
        retired_.clear();
    }

    const HANDLE stop_;  // manual reset: close()
    const HANDLE wake_;  // auto reset: the set of folders changed
    std::mutex m_;
    bool closed_ = false;
    std::vector<std::unique_ptr<Watch>> watches_;
    std::vector<std::unique_ptr<Watch>> retired_;
    std::thread reader_;
};

class WindowsFolderWatcherFactory final : public FolderWatcherFactory {
public:
    Result<std::unique_ptr<FolderWatcher>> create() override {
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stop) return Error("watcher: " + win::systemErrorText(GetLastError()));
        HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!wake) {
            const DWORD err = GetLastError();
            CloseHandle(stop);
            return Error("watcher: " + win::systemErrorText(err));
        }
        return std::unique_ptr<FolderWatcher>(std::make_unique<WindowsFolderWatcher>(stop, wake));
    }
};

}  // namespace

std::shared_ptr<FolderWatcherFactory> makeHostFolderWatchers() {
    return std::make_shared<WindowsFolderWatcherFactory>();
}

}  // namespace oskelo
