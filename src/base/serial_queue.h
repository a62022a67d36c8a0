// Jobs run one at a time in the order given, on a task that is started only while jobs wait.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace oskelo {

// Thread-safe; push never waits for a job, and never runs one itself. Its lock is a leaf, never held while a job runs.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    // Starts a task that may block (e.g. on a tracked thread); false when it could not.
    using StartTask = std::function<bool(std::function<void()>)>;

    explicit SerialQueue(StartTask startTask) : startTask_(std::move(startTask)) {}

    void push(std::function<void()> job) {
        {
            std::lock_guard lk(m_);
            jobs_.push_back(std::move(job));
            if (draining_) return;
            draining_ = true;
        }
        if (startTask_([self = shared_from_this()] { self->drain(); })) return;
        // No task to run them: the waiting jobs are dropped (outside the lock), and the next
        // push tries again.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lk(m_);
        dropped.swap(jobs_);
        draining_ = false;
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lk(m_);
                if (jobs_.empty()) {
                    draining_ = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    const StartTask startTask_;
    std::mutex m_;
    std::deque<std::function<void()>> jobs_;
    bool draining_ = false;
};

}  // namespace oskelo
