// Collects a folder watcher's events for a test to wait on; can hold the delivery back to make the
// watcher's own queue fill up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_watcher.h"

namespace oskelo::test {

class FolderEventRecorder {
public:
    void onEvent(FolderEvent e) {
        std::unique_lock lk(m);
        gate.wait(lk, [&] { return !held; });
        events.push_back(std::move(e));
        cv.notify_all();
    }
    void onClosed() {
        std::lock_guard lk(m);
        closed = true;
        cv.notify_all();
    }
    // Waits for an event with these ops (all of them) on this path.
    bool waitFor(const std::string& path, unsigned ops, std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, t, [&] {
            for (auto& e : events)
                if (!e.isError && e.path == path && (e.ops & ops) == ops) return true;
            return false;
        });
    }
    bool waitError(std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, t, [&] {
            for (auto& e : events)
                if (e.isError) return true;
            return false;
        });
    }
    bool waitClosed(std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, t, [&] { return closed; });
    }
    bool any(const std::string& path) {
        std::lock_guard lk(m);
        for (auto& e : events)
            if (e.path == path) return true;
        return false;
    }
    void hold(bool on) {
        {
            std::lock_guard lk(m);
            held = on;
        }
        gate.notify_all();
    }

    std::mutex m;
    std::condition_variable cv, gate;
    std::vector<FolderEvent> events;
    bool closed = false;
    bool held = false;
};

}  // namespace oskelo::test
