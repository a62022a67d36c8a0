// Jobs run on at most a fixed number of tasks at a time; a job pushed while every one of them is
// busy waits, in the order pushed, for the first task that is free.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/result.h"

namespace oskelo {

// Thread-safe; push never waits for a job. Its lock is a leaf, never held while a job runs, is
// refused or a task starts. Must outlive every task it started.
class BoundedTasks {
public:
    // Starts a task that may block (e.g. on a tracked thread); an error when it could not.
    using StartTask = std::function<Status(std::function<void()>)>;

    struct Job {
        std::function<void()> run;
        // Called instead of run when no task is left to run the job: a task was needed but
        // could not start while none of the others ran.
        std::function<void(const Error&)> refuse;
    };

    BoundedTasks(std::size_t limit, StartTask startTask) : limit_(limit), startTask_(std::move(startTask)) {}
    BoundedTasks(const BoundedTasks&) = delete;
    BoundedTasks& operator=(const BoundedTasks&) = delete;

    // True when the job waits behind the running ones (it may have begun by the time this
    // returns); false when a task was started for it, or it was refused.
    bool push(Job job) {
        {
            std::lock_guard lk(m_);
            waiting_.push_back(std::move(job));
            if (running_ >= limit_) return true;
            ++running_;
        }
        auto started = startTask_([this] { drain(); });
        if (started) return false;
        // While another task runs, the waiting jobs are its to take; with none, nothing would
        // ever take them, so each is refused.
        std::deque<Job> refused;
        {
            std::lock_guard lk(m_);
            if (--running_ == 0) refused.swap(waiting_);
        }
        for (auto& j : refused) j.refuse(started.error());
        return false;
    }

    std::size_t limit() const { return limit_; }

private:
    void drain() {
        for (;;) {
            Job job;
            {
                std::lock_guard lk(m_);
                if (waiting_.empty()) {
                    --running_;
                    return;
                }
                job = std::move(waiting_.front());
                waiting_.pop_front();
            }
            job.run();
        }
    }

    const std::size_t limit_;
    const StartTask startTask_;
    std::mutex m_;
    std::deque<Job> waiting_;
    std::size_t running_ = 0;  // tasks started and not yet ended
};

}  // namespace oskelo
