// The gate that the WebRTC facility's hooks run through, which lets close() wait out the hooks
// still running on the stack's threads.
#pragma once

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
        Frame frame{this, tlsInnermost, {}};
        tlsInnermost = &frame;
        struct Leave {
            Frame& frame;
            ~Leave() {
                tlsInnermost = frame.outer;
                {
                    std::lock_guard lk(frame.gate->m_);
                    --frame.gate->running_;
                }
                frame.gate->cv_.notify_all();
                if (!frame.outer) {
                    auto later = std::move(frame.after);
                    for (auto& w : later) w();
                }
            }
        } leave{frame};
        f();
    }

    // Idempotent. From inside one of this gate's hooks it does not wait for that hook.
    void shut() {
        int own = 0;
        for (const Frame* f = tlsInnermost; f; f = f->outer) own += f->gate == this;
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
        Frame* outermost = tlsInnermost;
        if (!outermost) return false;
        while (outermost->outer) outermost = outermost->outer;
        outermost->after.push_back(std::move(w));
        return true;
    }

private:
    // One hook running on the current thread, kept on that thread's stack by run(): its gate, the
    // hook it runs inside, and (the outermost only) the work put off until it has returned.
    struct Frame {
        HookGate* gate;
        Frame* outer;
        std::vector<std::function<void()>> after;
    };
    // The innermost hook the current thread is running. A plain pointer: with mingw-w64's
    // emulated TLS, a thread_local object with a destructor is destroyed at thread exit after its
    // storage has been freed, so the thread's hook state lives in run()'s frames instead.
    static inline thread_local Frame* tlsInnermost = nullptr;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    int running_ = 0;
};

}  // namespace oskelo::rtc
