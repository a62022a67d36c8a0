// A thread the system refuses to start: an address-space limit that only this system's rlimits
// can set leaves no room for another thread's stack.
#include "core/task_runner.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "base/one_shot.h"

namespace oskelo {
namespace {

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
