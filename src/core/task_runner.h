// The agent's event loop: a small fixed pool running timers and short tasks, plus detached
// threads for work that must block (read loops, peer set-up, streams, download workers).
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace oskelo {

class TaskRunner {
public:
    explicit TaskRunner(unsigned threads = 2) : guard_(io_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
    }
    ~TaskRunner() { stop(); }
    // Stops the pool and joins its threads; pending timers are dropped. Idempotent.
    void stop() {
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
    }
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    boost::asio::io_context& io() { return io_; }
    // A short task on the pool; it must not block.
    void post(std::function<void()> f) { boost::asio::post(io_, std::move(f)); }
    // A task that may block, on a thread of its own; the caller never waits for it.
    static void spawn(std::function<void()> f) { std::thread(std::move(f)).detach(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> pool_;
};

}  // namespace oskelo
