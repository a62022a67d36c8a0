// The gate the WebRTC facility's hooks run through: work put off until the outermost hook has
// returned, shutting from inside a hook, and threads that end after running hooks.
#include <thread>

#include <gtest/gtest.h>

#include "platform/webrtc_hook_gate.h"

namespace oskelo::rtc {
namespace {

// Each thread runs a hook, a hook of another gate inside it, and puts work off from the inner
// one; then the thread ends, as threads that run the stack's hooks do in the agent (a download's
// own thread among them). Nothing of a thread's hooks is left for the thread's end to destroy:
// on Windows that once crashed the agent.
TEST(HookGate, PutOffWorkRunsAfterTheOutermostHookOnThreadsThatThenEnd) {
    HookGate outer, inner;
    for (int i = 0; i < 20; ++i) {
        // Steps as they happen: 1 the inner hook, 2 the outer hook, 3 the put-off work.
        int steps[3] = {};
        int n = 0;
        bool outsideAHook = false;
        std::thread([&] {
            outer.run([&] {
                inner.run([&] {
                    EXPECT_TRUE(HookGate::afterCurrentHook([&] {
                        steps[n++] = 3;
                        outsideAHook = !HookGate::afterCurrentHook([] {});
                    }));
                    steps[n++] = 1;
                });
                steps[n++] = 2;
            });
        }).join();
        ASSERT_EQ(n, 3);
        EXPECT_EQ(steps[0], 1);
        EXPECT_EQ(steps[1], 2);
        EXPECT_EQ(steps[2], 3);
        EXPECT_TRUE(outsideAHook);
    }
    EXPECT_FALSE(HookGate::afterCurrentHook([] {}));
}

// shut() from inside one of its own hooks, nested in another gate's, does not wait for that hook;
// nothing runs through the gate afterwards.
TEST(HookGate, ShutFromInsideItsOwnNestedHookReturns) {
    HookGate outer, inner;
    bool shutReturned = false;
    outer.run([&] {
        inner.run([&] {
            outer.shut();
            shutReturned = true;
        });
    });
    EXPECT_TRUE(shutReturned);
    EXPECT_FALSE(outer.open());
    bool ran = false;
    outer.run([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(inner.open());
}

}  // namespace
}  // namespace oskelo::rtc
