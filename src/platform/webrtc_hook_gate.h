// The gate that the WebRTC facility's hooks run through, which lets close() wait out the hooks
// still running on the stack's threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace oskelo::rtc {

// Lets hooks run until shut; shut() waits for the hooks that are running on other threads.
// Thread-safe; its lock is a leaf, never held while a hook runs. Whoever runs a hook through it
// keeps the gate alive until run() returns.
class HookGate {
public:
    template <class F>
    void run(F&& f) {
        {
            std::lock_guard lk(m_);
            if (!open_) return;
            ++running_;
        }
        tlsGates.push_back(this);
        struct Leave {
            HookGate* gate;
            ~Leave() {
                tlsGates.pop_back();
                {
                    std::lock_guard lk(gate->m_);
                    --gate->running_;
                }
                gate->cv_.notify_all();
                if (tlsGates.empty()) {
                    auto later = std::move(tlsAfterHooks);
                    tlsAfterHooks.clear();
                    for (auto& w : later) w();
                }
            }
        } leave{this};
        f();
    }

    // Idempotent. From inside one of this gate's hooks it does not wait for that hook.
    void shut() {
        auto own = static_cast<int>(std::count(tlsGates.begin(), tlsGates.end(), this));
        std::unique_lock lk(m_);
        open_ = false;
        cv_.wait(lk, [&] { return running_ <= own; });
    }

    bool open() const {
        std::lock_guard lk(m_);
        return open_;
    }

    // Runs w once the current thread's outermost hook has returned; false outside any hook.
    static bool afterCurrentHook(std::function<void()> w) {
        if (tlsGates.empty()) return false;
        tlsAfterHooks.push_back(std::move(w));
        return true;
    }

private:
    // The gates whose hooks the current thread is running, innermost last, and the work it put
    // off until its outermost hook has returned.
    static inline thread_local std::vector<const HookGate*> tlsGates;
    static inline thread_local std::vector<std::function<void()>> tlsAfterHooks;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    int running_ = 0;
};

}  // namespace oskelo::rtc
