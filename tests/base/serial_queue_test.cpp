#include "base/serial_queue.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/one_shot.h"

namespace oskelo {
namespace {

// Jobs pushed from several threads at once run one at a time, each thread's in its order, and
// a drained queue starts a task again for the next job.
TEST(SerialQueue, JobsRunOneAtATimeInTheOrderPushed) {
    std::mutex m;
    std::vector<std::thread> started;
    auto queue = std::make_shared<SerialQueue>([&](std::function<void()> task) {
        std::lock_guard lk(m);
        started.emplace_back(std::move(task));
        return true;
    });

    constexpr int kThreads = 4;
    constexpr int kJobs = 200;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    std::map<int, std::vector<int>> seen;  // written by the jobs, one at a time
    auto allDone = std::make_shared<OneShot>();
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                queue->push([&, t, i] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    seen[t].push_back(i);
                    running.fetch_sub(1);
                    if (done.fetch_add(1) + 1 == kThreads * kJobs) allDone->raise();
                });
            }
        });
    }
    for (auto& p : pushers) p.join();
    ASSERT_TRUE(allDone->waitFor(std::chrono::seconds(10)));
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[t][i], i);
    }

    std::vector<std::thread> tasks;
    {
        std::lock_guard lk(m);
        tasks.swap(started);
    }
    for (auto& t : tasks) t.join();
    auto again = std::make_shared<OneShot>();
    queue->push([again] { again->raise(); });
    std::lock_guard lk(m);
    ASSERT_EQ(started.size(), 1u) << "an idle queue starts a task for its next job";
    started[0].join();
    EXPECT_TRUE(again->raised());
}

}  // namespace
}  // namespace oskelo
