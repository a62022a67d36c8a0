#include "core/task_runner.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/one_shot.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

// stop() returns only once every tracked task has returned: those already running, those they
// start while it waits, and those a pool timer starts meanwhile.
TEST(TaskRunner, StopWaitsForEveryTrackedTask) {
    std::atomic<int> finished{0};
    {
        TaskRunner tasks;
        ASSERT_TRUE(tasks.start([&] {
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(tasks.start([&] {
                std::this_thread::sleep_for(100ms);
                ++finished;
            }));
            ++finished;
        }));
        auto timer = std::make_shared<boost::asio::steady_timer>(tasks.io(), 50ms);
        timer->async_wait([&, timer](const boost::system::error_code& ec) {
            if (ec) return;
            EXPECT_TRUE(tasks.start([&] {
                std::this_thread::sleep_for(100ms);
                ++finished;
            }));
        });
        tasks.stop();
        EXPECT_EQ(finished.load(), 3);
    }
    EXPECT_EQ(finished.load(), 3);
}

// Each start joins the tasks that have ended meanwhile; none is lost or joined twice.
TEST(TaskRunner, StartingWhileEarlierTasksEndLosesNone) {
    std::atomic<int> ran{0};
    TaskRunner tasks;
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(tasks.start([&] { ++ran; }));
    tasks.stop();
    EXPECT_EQ(ran.load(), 500);
}

}  // namespace
}  // namespace oskelo
