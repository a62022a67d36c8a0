// A one-shot signal: raised once from any thread, tested, awaited, or observed through callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace oskelo {

class OneShot {
public:
    void raise() {
        std::vector<std::function<void()>> toCall;
        {
            std::lock_guard lk(m_);
            if (raised_) return;
            raised_ = true;
            toCall.swap(callbacks_);
        }
        cv_.notify_all();
        for (auto& f : toCall) f();
    }
    bool raised() const {
        std::lock_guard lk(m_);
        return raised_;
    }
    void wait() const {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return raised_; });
    }
    // True when raised before the timeout ran out.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, d, [&] { return raised_; });
    }
    // Runs f once when raised (at once, on this thread, when already raised). f must not block.
    void onRaise(std::function<void()> f) {
        {
            std::lock_guard lk(m_);
            if (!raised_) {
                callbacks_.push_back(std::move(f));
                return;
            }
        }
        f();
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
    std::vector<std::function<void()>> callbacks_;
};

using OneShotPtr = std::shared_ptr<OneShot>;

}  // namespace oskelo
