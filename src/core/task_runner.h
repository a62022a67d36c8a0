// The agent's tasks: a small fixed pool running timers and short tasks, and tracked threads for
// work that must block (peer set-ups, streams, download workers, the watcher task, pings).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/result.h"

namespace oskelo {

// Thread-safe. Its lock guards the list of tracked threads only, is a leaf and is never held
// while a task runs or is joined.
class TaskRunner {
public:
    explicit TaskRunner(unsigned threads = 2) : guard_(io_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
    }
    ~TaskRunner() { stop(); }
    // Waits for every tracked task, then stops the pool and joins its threads (pending timers
    // are dropped), then waits for any task the pool started meanwhile. Idempotent; the caller
    // must first make the blocking tasks end. Never called from a task of this runner.
    void stop() {
        joinTasks();
        guard_.reset();
        io_.stop();
        for (auto& t : pool_) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();  // stopped from one of its own tasks
            } else {
                t.join();
            }
        }
        pool_.clear();
        joinTasks();
    }
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    boost::asio::io_context& io() { return io_; }
    // A short task on the pool; it must not block.
    void post(std::function<void()> f) { boost::asio::post(io_, std::move(f)); }
    // A task that may block, on a thread of its own that this runner tracks and joins; the
    // caller does not wait for it. A thread the system cannot start is an error, and the task
    // does not run.
    Status start(std::function<void()> f) {
        Status started;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::list<Tracked> ended;
        {
            std::lock_guard lk(m_);
            for (auto it = tracked_.begin(); it != tracked_.end();) {
                auto next = std::next(it);
                if (it->finished->load()) ended.splice(ended.end(), tracked_, it);
                it = next;
            }
            // What the task holds is released before it counts as finished.
            try {
                tracked_.push_back({std::thread([f = std::move(f), finished]() mutable {
                                        f();
                                        f = nullptr;
                                        finished->store(true);
                                    }),
                                    finished});
            } catch (const std::system_error& e) {
                started = Error::system(std::string(kThreadFailedPrefix) + e.what(), e.code().value());
            }
        }
        for (auto& t : ended) t.thread.join();  // each is at its very end
        return started;
    }

    static constexpr const char* kThreadFailedPrefix = "не удалось запустить поток: ";

private:
    struct Tracked {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Joins every tracked thread, also those started by tasks while it waits.
    void joinTasks() {
        for (;;) {
            std::list<Tracked> all;
            {
                std::lock_guard lk(m_);
                all.swap(tracked_);
            }
            if (all.empty()) return;
            for (auto& t : all) t.thread.join();
        }
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> pool_;
    std::mutex m_;
    std::list<Tracked> tracked_;
};

}  // namespace oskelo
