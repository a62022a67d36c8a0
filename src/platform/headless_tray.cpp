#include "platform/headless_tray.h"

#include <condition_variable>
#include <mutex>

#include "platform/tray_model.h"

namespace oskelo {

namespace {

class NoTray : public ModelTray {
public:
    bool available() override { return false; }
    // Never shows an icon, so `ready` is not called; blocks until quit like a real tray.
    void run(std::function<void()>, std::function<void()> onExit) override {
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return quit_; });
        }
        if (onExit) onExit();
    }
    void quit() override {
        {
            std::lock_guard lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        endClicks();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
};

}  // namespace

std::shared_ptr<Tray> makeHeadlessTray() { return std::make_shared<NoTray>(); }

}  // namespace oskelo
