#include "core/task_runner.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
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

// With no room left for another thread's stack, start() says so and the task does not run; the
// tasks that did start still run to their end.
TEST(TaskRunner, AThreadThatCannotStartIsAnError) {
    EXPECT_EXIT(
        {
            TaskRunner tasks(1);
            auto release = std::make_shared<OneShot>();
            std::atomic<int> ran{0};
            rlimit lim{};
            getrlimit(RLIMIT_AS, &lim);
            std::ifstream status("/proc/self/statm");
            long pages = 0;
            status >> pages;
            lim.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64 << 20);
            setrlimit(RLIMIT_AS, &lim);
            int started = 0;
            Status last;
            for (int i = 0; i < 1000 && last; ++i) {
                last = tasks.start([&] {
                    release->wait();
                    ++ran;
                });
                if (last) ++started;
            }
            release->raise();
            tasks.stop();
            const bool ok = !last && last.error().text.starts_with(TaskRunner::kThreadFailedPrefix) &&
                            started > 0 && ran == started;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oskelo
