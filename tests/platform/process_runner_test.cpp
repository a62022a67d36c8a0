/*
 * Runs real sh children through the host's process runner and checks what the caller gets back. A
 * finished run gives an exit status and, when asked for, the captured output, while a program that
 * cannot be found gives an error that names it. With waiting turned off the call returns while the
 * child is still at work.
 */
#include "platform/process_runner.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host_facilities.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, WaitsCollectsStdoutAndReportsExitStatus) {
    auto runner = makeHostProcessRunner();
    // The second "sh" becomes $0, so "$@" starts at "x y". Printing a bar after each argument
    // makes the empty one visible as "||".
    ProcessRequest req{"sh", {"-c", "printf 'a b\\n'; printf '%s|' \"$@\"; exit 3", "sh", "x y", "", "$HOME;*"}};
    req.captureStdout = true;
    auto r = runner->run(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exitStatus, 3);
    EXPECT_EQ(r->stdoutText, "a b\nx y||$HOME;*|") << "arguments pass unchanged, no shell in between";
}

TEST(ProcessRunner, LargeOutputDoesNotDeadlock) {
    auto r = makeHostProcessRunner()->run({"sh", {"-c", "head -c 1000000 /dev/zero"}, true, true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_EQ(r->stdoutText.size(), 1000000u);
}

TEST(ProcessRunner, MissingProgramIsAnError) {
    auto r = makeHostProcessRunner()->run({"oskelo-no-such-program", {}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("oskelo-no-such-program"), std::string::npos);
}

TEST(ProcessRunner, NoWaitReturnsAtOnce) {
    test::TempDir t;
    auto marker = t.path() / "done";
    // The marker path arrives as $0, and the trailing false turns waiting off.
    auto r = makeHostProcessRunner()->run({"sh", {"-c", "sleep 1; touch \"$0\"", marker.string()}, false});
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "returned before the child finished";
    for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the child runs on after we returned";
}

}  // namespace
}  // namespace oskelo
