#include "sharing/folder_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "base/utf8_path.h"
#include "core/folders.h"
#include "core/task_runner.h"
#include "base/path_rules.h"
#include "platform/folder_watcher.h"
#include "sharing/registry.h"
#include "sharing/sharing_constants.h"

namespace oskelo {

namespace fs = std::filesystem;

namespace {

// What the watcher task waits on: the done signal, the end of the event stream, a switch
// notice from the switch queue and the events themselves.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<FolderEvent> events;
    bool done = false;
    bool closed = false;
    bool switchNotice = false;

    template <class F>
    void update(F f) {
        {
            std::lock_guard lk(m);
            f();
        }
        cv.notify_one();
    }
};

}  // namespace

// Writes to a file that is not shared start a registration once the writes have paused, so a
// file copied in more slowly than the stability wait still ends up shared. One timer per path.
class FolderMonitor::WriteDebounce : public std::enable_shared_from_this<WriteDebounce> {
public:
    WriteDebounce(TaskRunner& tasks, Registry& registry) : tasks_(tasks), registry_(registry) {}

    void touch(const std::string& path) {
        if (registry_.registrationState(path) == RegistrationState::Registered) return;
        std::lock_guard lk(m_);
        if (stopped_) return;
        Entry& e = entries_[path];
        e.lastWrite = std::chrono::steady_clock::now();
        if (!e.timer) {
            e.timer = std::make_shared<boost::asio::steady_timer>(tasks_.io());
            arm(path, e.timer, kWriteQuietPeriod);
        }
    }

    void forget(const std::string& path) {
        std::lock_guard lk(m_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return;
        it->second.timer->cancel();
        entries_.erase(it);
    }

    void forgetAll() {
        std::lock_guard lk(m_);
        for (auto& [path, e] : entries_) e.timer->cancel();
        entries_.clear();
    }

    void stop() {
        forgetAll();
        std::lock_guard lk(m_);
        stopped_ = true;
    }

private:
    using TimerPtr = std::shared_ptr<boost::asio::steady_timer>;
    struct Entry {
        TimerPtr timer;
        std::chrono::steady_clock::time_point lastWrite;
    };

    // With m_ held.
    void arm(const std::string& path, const TimerPtr& timer, std::chrono::steady_clock::duration d) {
        timer->expires_after(d);
        timer->async_wait([self = shared_from_this(), path, timer](const boost::system::error_code& ec) {
            if (!ec) self->fire(path, timer);
        });
    }

    void fire(const std::string& path, const TimerPtr& timer) {
        const RegistrationState state = registry_.registrationState(path);
        {
            std::lock_guard lk(m_);
            auto it = entries_.find(path);
            if (stopped_ || it == entries_.end() || it->second.timer != timer) return;
            const auto quietFor = std::chrono::steady_clock::now() - it->second.lastWrite;
            if (quietFor < kWriteQuietPeriod) {
                arm(path, timer, kWriteQuietPeriod - quietFor);
                return;
            }
            // A registration under way may still give up on a size change: look again later.
            if (state == RegistrationState::UnderWay) {
                arm(path, timer, kWriteQuietPeriod);
                return;
            }
            entries_.erase(it);
        }
        if (state == RegistrationState::None) registry_.registerFile(path);
    }

    TaskRunner& tasks_;
    Registry& registry_;
    std::mutex m_;
    bool stopped_ = false;
    std::unordered_map<std::string, Entry> entries_;
};

FolderMonitor::FolderMonitor(TaskRunner& tasks, Folders& folders, Registry& registry,
                             std::shared_ptr<FolderWatcherFactory> watchers)
    : tasks_(tasks), folders_(folders), registry_(registry), watchers_(std::move(watchers)) {}

Result<SessionCompanion> FolderMonitor::startSession(const OneShotPtr& done) {
    Result<std::unique_ptr<FolderWatcher>> created =
        watchers_ ? watchers_->create()
                  : Result<std::unique_ptr<FolderWatcher>>(Error("наблюдатель папок недоступен"));
    if (!created) return created.error();
    // Shared with the watcher task: it lives until the task has returned.
    std::shared_ptr<FolderWatcher> watcher(std::move(created.value()));

    const std::string dir = folders_.getDirs().watchDir;
    (void)watcher->add(dir);
    scanDir(dir);
    auto ended = std::make_shared<OneShot>();
    auto started = tasks_.start([this, watcher, dir, done, ended] {
        watcherTask(*watcher, dir, done);
        ended->raise();
    });
    if (!started) return started.error();
    return SessionCompanion{[watcher] { watcher->close(); }, ended};
}

void FolderMonitor::handleEvent(WriteDebounce& debounce, const FolderEvent& ev) {
    if (ev.isError) return;  // e.g. an overflow of the watcher's queue: nothing to act on
    if (ev.ops & OpCreated) {
        registry_.registerFile(ev.path);
    } else if (ev.ops & (OpRemoved | OpRenamed)) {
        debounce.forget(ev.path);
        // The registration beside it shares a file that exists under this name again; it is
        // started after the unregistration so that it never finds the old record still there.
        tasks_.post([this, path = ev.path] {
            registry_.unregisterFile(path);
            registry_.registerFile(path);
        });
    } else if (ev.ops & OpWritten) {
        debounce.touch(ev.path);
    }
}

// The folder switch. The folder comes from the settings, not from the notice, so the monitor
// ends up on the configured watch folder even when a notice was dropped by the full queue.
void FolderMonitor::switchFolder(FolderWatcher& watcher, std::string& currentDir,
                                 WriteDebounce& debounce) {
    const std::string next = folders_.getDirs().watchDir;
    for (const auto& p : registry_.beginFolderSwitch()) registry_.unregisterFile(p);
    debounce.forgetAll();
    (void)watcher.remove(currentDir);
    currentDir = next;
    (void)watcher.add(currentDir);
    scanDir(currentDir);
}

void FolderMonitor::scanDir(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(pathFromUtf8(dir), ec);
    if (ec) return;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        names.push_back(pathToUtf8(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) registry_.registerFile(joinPath(dir, name));
}

void FolderMonitor::watcherTask(FolderWatcher& watcher, std::string currentDir, OneShotPtr done) {
    auto inbox = std::make_shared<Inbox>();
    done->onRaise([inbox] { inbox->update([&] { inbox->done = true; }); });
    folders_.switchQueue().setNotify([inbox] { inbox->update([&] { inbox->switchNotice = true; }); });
    watcher.start(
        [inbox](FolderEvent ev) { inbox->update([&] { inbox->events.push_back(std::move(ev)); }); },
        [inbox] { inbox->update([&] { inbox->closed = true; }); });

    auto debounce = std::make_shared<WriteDebounce>(tasks_, registry_);
    for (;;) {
        std::unique_lock lk(inbox->m);
        inbox->cv.wait(lk, [&] {
            return inbox->done || inbox->closed || inbox->switchNotice || !inbox->events.empty();
        });
        if (inbox->done || inbox->closed) break;
        if (inbox->switchNotice) {
            inbox->switchNotice = false;
            lk.unlock();
            if (folders_.switchQueue().take()) switchFolder(watcher, currentDir, *debounce);
            continue;
        }
        FolderEvent ev = std::move(inbox->events.front());
        inbox->events.pop_front();
        lk.unlock();
        handleEvent(*debounce, ev);
    }
    debounce->stop();
}

}  // namespace oskelo
