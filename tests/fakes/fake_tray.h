// A tray facility for tests: the real item model and click hand-over, with no desktop behind
// it, and a log of every change in the order the tray received them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_model.h"

namespace oskelo::test {

class FakeTray : public ModelTray {
public:
    struct Change {
        std::string what;  // "title", "tooltip", "enabled", "checked", "icon tooltip"
        TrayItemId item = 0;
        std::string value;
    };

    bool available() override { return true; }
    // Calls `ready` on a thread of its own, as a real tray does once its icon exists, and blocks
    // until quit.
    void run(std::function<void()> ready, std::function<void()> onExit) override {
        std::thread readyThread(std::move(ready));
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return quit_; });
        }
        readyThread.join();
        if (onExit) onExit();
        exitHookCalls++;
    }
    void quit() override {
        {
            std::lock_guard lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        endClicks();
    }
    bool quitCalled() const {
        std::lock_guard lk(m_);
        return quit_;
    }

    void setTooltip(const std::string& text) override {
        log("icon tooltip", 0, text);
        ModelTray::setTooltip(text);
    }
    void setItemTitle(TrayItemId item, const std::string& title) override {
        log("title", item, title);
        ModelTray::setItemTitle(item, title);
    }
    void setItemTooltip(TrayItemId item, const std::string& tooltip) override {
        log("tooltip", item, tooltip);
        ModelTray::setItemTooltip(item, tooltip);
    }
    void setItemEnabled(TrayItemId item, bool enabled) override {
        log("enabled", item, enabled ? "1" : "0");
        ModelTray::setItemEnabled(item, enabled);
    }
    void setItemChecked(TrayItemId item, bool checked) override {
        log("checked", item, checked ? "1" : "0");
        ModelTray::setItemChecked(item, checked);
    }

    std::vector<Change> changes() const {
        std::lock_guard lk(m_);
        return log_;
    }
    void clearChanges() {
        std::lock_guard lk(m_);
        log_.clear();
    }
    int exitHookCalls = 0;

private:
    void log(const char* what, TrayItemId item, const std::string& value) {
        std::lock_guard lk(m_);
        log_.push_back({what, item, value});
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::vector<Change> log_;
};

}  // namespace oskelo::test
