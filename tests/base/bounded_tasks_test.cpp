#include "base/bounded_tasks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/one_shot.h"

namespace oskelo {
namespace {

// Real threads; `refuse` makes the next starts fail as a system out of threads would.
struct Threads {
    Status start(std::function<void()> task) {
        if (refuse) return Error("no thread");
        std::lock_guard lk(m);
        started.emplace_back(std::move(task));
        return {};
    }
    void joinAll() {
        for (;;) {
            std::vector<std::thread> all;
            {
                std::lock_guard lk(m);
                all.swap(started);
            }
            if (all.empty()) return;
            for (auto& t : all) t.join();
        }
    }
    int count() {
        std::lock_guard lk(m);
        return static_cast<int>(started.size());
    }
    std::atomic<bool> refuse{false};
    std::mutex m;
    std::vector<std::thread> started;
};

// Never more jobs at a time than the limit, never more tasks than that, and the waiting jobs
// start in the order pushed as running ones end.
TEST(BoundedTasks, RunsAtMostTheLimitAndTheRestInOrder) {
    Threads threads;
    BoundedTasks tasks(2, [&](std::function<void()> t) { return threads.start(std::move(t)); });
    constexpr int kJobs = 7;
    std::vector<std::shared_ptr<OneShot>> release(kJobs), began(kJobs);
    std::atomic<int> running{0}, most{0};
    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < kJobs; ++i) {
        release[i] = std::make_shared<OneShot>();
        began[i] = std::make_shared<OneShot>();
        tasks.push({[&, i] {
                        const int now = running.fetch_add(1) + 1;
                        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                        }
                        {
                            std::lock_guard lk(m);
                            order.push_back(i);
                        }
                        began[i]->raise();
                        release[i]->wait();
                        running.fetch_sub(1);
                    },
                    [](const Error&) { ADD_FAILURE() << "refused"; }});
    }
    ASSERT_TRUE(began[0]->waitFor(std::chrono::seconds(5)));
    ASSERT_TRUE(began[1]->waitFor(std::chrono::seconds(5)));
    EXPECT_FALSE(began[2]->waitFor(std::chrono::milliseconds(100)));
    // The second job ends first: its task takes the third.
    release[1]->raise();
    ASSERT_TRUE(began[2]->waitFor(std::chrono::seconds(5)));
    EXPECT_FALSE(began[3]->waitFor(std::chrono::milliseconds(50)));
    // One ends at a time, so one task at a time is free to take the next waiting job.
    for (int i = 0, next = 3; i < kJobs; ++i) {
        if (i == 1) continue;
        release[i]->raise();
        if (next < kJobs) {
            ASSERT_TRUE(began[next++]->waitFor(std::chrono::seconds(5)));
        }
    }
    threads.joinAll();
    EXPECT_EQ(most, 2);
    // The first two start together, on two tasks, in either order.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(std::min(order[0], order[1]), 0);
    EXPECT_EQ(std::max(order[0], order[1]), 1);
    EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{2, 3, 4, 5, 6}));

    // Drained, the runner starts a task again for the next job.
    std::atomic<bool> ran{false};
    tasks.push({[&] { ran = true; }, [](const Error&) { ADD_FAILURE() << "refused"; }});
    threads.joinAll();
    EXPECT_TRUE(ran);
}

// A task that cannot start while another runs leaves its job waiting for that one; with none
// running, every waiting job is refused with the start's error, and none runs.
TEST(BoundedTasks, AJobIsRefusedOnlyWhenNoTaskIsLeftToRunIt) {
    Threads threads;
    BoundedTasks tasks(3, [&](std::function<void()> t) { return threads.start(std::move(t)); });
    auto release = std::make_shared<OneShot>();
    std::atomic<int> ran{0};
    std::mutex m;
    std::vector<std::string> refused;
    auto job = [&](bool blocks) {
        return BoundedTasks::Job{[&, blocks] {
                                     if (blocks) release->wait();
                                     ++ran;
                                 },
                                 [&](const Error& e) {
                                     std::lock_guard lk(m);
                                     refused.push_back(e.text);
                                 }};
    };
    tasks.push(job(true));
    threads.refuse = true;
    tasks.push(job(false));
    tasks.push(job(false));
    EXPECT_EQ(threads.count(), 1);
    EXPECT_TRUE(refused.empty());
    release->raise();
    threads.joinAll();
    EXPECT_EQ(ran, 3);

    tasks.push(job(false));
    threads.refuse = false;
    EXPECT_EQ(refused, (std::vector<std::string>{"no thread"}));
    EXPECT_EQ(ran, 3);
    // Nothing is left counted as running: the next job gets a task.
    tasks.push(job(false));
    threads.joinAll();
    EXPECT_EQ(ran, 4);
}

}  // namespace
}  // namespace oskelo
