// Folder watcher on ReadDirectoryChangesW: one overlapped read per watched folder, all waited on
// by one reader thread together with a stop event and a wake event. The reader thread runs from
// the watcher's creation, so that add() can return once the folder's first read is issued: a
// change made after add() returns is never lost, even before start(). Events that come before
// start() wait in a short queue. Built only for Windows.
//
// Thread-safety: add(), remove(), start() and close() may be called from any thread; m_ guards
// the folder lists, the early queue and the callbacks, and is never held while a callback runs.
#include "platform/windows/utf16_windows.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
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

// Events held for a watcher not started yet; past this the rest is reported as an overflow.
constexpr std::size_t kMaxEarlyEvents = 4096;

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
    bool tried = false;    // the reader thread has tried to start the first read
    DWORD armError = 0;    // why the first read could not start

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
    WindowsFolderWatcher(HANDLE stop, HANDLE wake) : stop_(stop), wake_(wake) {
        reader_ = std::thread([this] {
            readLoop();
            releaseAll();
            std::function<void()> onClosed;
            {
                std::lock_guard lk(m_);
                finished_ = true;
                onClosed = onClosed_;
            }
            armed_.notify_all();
            if (onClosed) onClosed();  // may release the watcher: nothing of it is used after this
        });
    }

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
        std::unique_lock lk(m_);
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
        Watch* added = w.get();
        watches_.push_back(std::move(w));
        SetEvent(wake_);  // the reader thread starts the folder's first read
        // Wait for it: reads are started only by the reader thread, since Windows cancels a read
        // when the thread that started it ends.
        armed_.wait(lk, [&] {
            return finished_ || std::none_of(watches_.begin(), watches_.end(),
                                             [&](const auto& x) { return x.get() == added && !x->tried; });
        });
        auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto& x) { return x.get() == added; });
        if (it == watches_.end()) return Error("watcher closed");  // removed or closed meanwhile
        if ((*it)->armError != 0) {
            const DWORD err = (*it)->armError;
            watches_.erase(it);
            return Error("watch " + folder + ": " + win::systemErrorText(err));
        }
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
        bool finished = false;
        {
            std::lock_guard lk(m_);
            onEvent_ = std::move(onEvent);
            onClosed_ = std::move(onClosed);
            finished = finished_;
        }
        SetEvent(wake_);  // the reader hands over what came before start()
        if (finished && onClosed_) onClosed_();  // closed before it was started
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

    // Hands an event to the callback, or keeps it until start(); reader thread only.
    void emit(FolderEvent e) {
        std::function<void(FolderEvent)> onEvent;
        {
            std::lock_guard lk(m_);
            if (!onEvent_) {
                if (early_.size() < kMaxEarlyEvents) early_.push_back(std::move(e));
                else earlyOverflow_ = true;
                return;
            }
            onEvent = onEvent_;
        }
        onEvent(std::move(e));
    }

    // Delivers what came before start(), once start() has given the callback.
    void flushEarly() {
        std::function<void(FolderEvent)> onEvent;
        std::deque<FolderEvent> early;
        bool overflow = false;
        {
            std::lock_guard lk(m_);
            if (!onEvent_ || (early_.empty() && !earlyOverflow_)) return;
            onEvent = onEvent_;
            early.swap(early_);
            overflow = earlyOverflow_;
            earlyOverflow_ = false;
        }
        for (auto& e : early) onEvent(std::move(e));
        if (overflow) onEvent(errorEvent(kOverflowText));
    }

    void readLoop() {
        for (;;) {
            flushEarly();
            std::vector<HANDLE> handles{stop_, wake_};
            std::vector<Watch*> order;
            std::vector<FolderEvent> failures;
            bool armedAny = false;
            {
                std::lock_guard lk(m_);
                if (closed_) return;
                retired_.clear();  // waits for any cancelled read, then closes
                for (auto it = watches_.begin(); it != watches_.end();) {
                    Watch& w = **it;
                    if (w.armError != 0) {  // add() takes it out and reports why
                        ++it;
                        continue;
                    }
                    if (!w.pending && !arm(w)) {
                        const DWORD err = GetLastError();
                        if (!w.tried) {  // add() is waiting: it reports the failure itself
                            w.tried = true;
                            w.armError = err ? err : ERROR_INVALID_FUNCTION;
                            armedAny = true;
                            ++it;
                            continue;
                        }
                        failures.push_back(errorEvent("watch " + w.folder + ": " + win::systemErrorText(err)));
                        it = watches_.erase(it);  // a folder that cannot be read any more is dropped
                        continue;
                    }
                    if (!w.tried) {
                        w.tried = true;
                        armedAny = true;
                    }
                    handles.push_back(w.done);
                    order.push_back(&w);
                    ++it;
                }
            }
            if (armedAny) armed_.notify_all();
            for (auto& e : failures) emit(std::move(e));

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
                emit(errorEvent(kOverflowText));
            } else if (err == ERROR_OPERATION_ABORTED) {
                continue;
            } else if (err != 0) {
                emit(errorEvent("watch " + folder + ": " + win::systemErrorText(err)));
            } else {
                deliver(folder, *w, bytes);
            }
        }
    }

    void deliver(const std::string& folder, const Watch& w, DWORD bytes) {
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
                emit(std::move(e));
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
    std::condition_variable armed_;  // a first read was tried, or the reader thread ended
    bool closed_ = false;
    bool finished_ = false;  // the reader thread is done
    std::function<void(FolderEvent)> onEvent_;
    std::function<void()> onClosed_;
    std::deque<FolderEvent> early_;  // events before start()
    bool earlyOverflow_ = false;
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
