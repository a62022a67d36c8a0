// The two folders (watch and download), their store in config.json and the folder-switch queue
// through which a new watch folder reaches the watch-folder monitor.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"

namespace oskelo {

class UiHooks;

// Queue of capacity 1 that never blocks its writer: an offer to a full queue is dropped.
// Thread-safe; its lock is a leaf, and the wake-up runs under it.
class DirQueue {
public:
    bool offer(const std::string& dir) {
        std::lock_guard lk(m_);
        if (value_) return false;
        value_ = dir;
        if (notify_) notify_();
        return true;
    }
    std::optional<std::string> take() {
        std::lock_guard lk(m_);
        auto v = std::move(value_);
        value_.reset();
        return v;
    }
    // The watcher task's wake-up; called under the queue's lock, so it must only signal.
    void setNotify(std::function<void()> f) {
        std::lock_guard lk(m_);
        notify_ = std::move(f);
        if (value_ && notify_) notify_();
    }

private:
    std::mutex m_;
    std::optional<std::string> value_;
    std::function<void()> notify_;
};

// Thread-safe. dirMu_ guards both folders; it is a leaf (nothing else is taken under it), and it
// is released before config.json is written and before the dirs callback runs.
class Folders {
public:
    struct Dirs {
        std::string watchDir;
        std::string downloadDir;
    };

    Folders(std::string configPath, std::string watchDir, std::string downloadDir, UiHooks& ui);
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    Dirs getDirs() const;
    // Each refuses a folder equal to the other one, then creates it, saves config.json and
    // reports both folders; a new watch folder is also offered to the switch queue.
    Status setWatchDir(const std::string& dir);
    Status setDownloadDir(const std::string& dir);
    DirQueue& switchQueue() { return switchQueue_; }

private:
    Result<Dirs> store(std::string Dirs::*field, std::string Dirs::*other, const std::string& dir,
                       const char* equalText);

    const std::string configPath_;
    UiHooks& ui_;
    mutable std::shared_mutex dirMu_;
    Dirs dirs_;
    DirQueue switchQueue_;
};

}  // namespace oskelo
