// A callback slot that may be replaced from any thread while other threads call it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace oskelo {

// Thread-safe. Its lock is a leaf: held only to swap or copy the pointer, never while the
// callback runs, so a callback may replace its own slot.
template <class Sig>
class HookSlot {
public:
    void set(std::function<Sig> f) {
        auto p = f ? std::make_shared<std::function<Sig>>(std::move(f)) : nullptr;
        std::lock_guard lk(m_);
        fn_.swap(p);
        // p (the old hook) is released here, outside the lock.
    }
    std::shared_ptr<std::function<Sig>> get() const {
        std::lock_guard lk(m_);
        return fn_;
    }
    // Calls the callback, if there is one, outside the lock; true when there was one.
    template <class... Args>
    bool call(Args&&... args) const {
        auto f = get();
        if (!f) return false;
        (*f)(std::forward<Args>(args)...);
        return true;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<std::function<Sig>> fn_;
};

}  // namespace oskelo
