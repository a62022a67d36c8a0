// The process runner on CreateProcessW, through a child that reports what it received.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_facilities.h"
#include "platform/process_runner.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

using namespace std::chrono_literals;

// The helper must already be built into the build folder; the tests start it by its full path.
std::string childPath() { return test::buildDir() + "/oskelo-test-child.exe"; }

// The first argument picks what the child does, and the rest are its data. Waiting and capture are
// on, so a test that wants neither has to clear both.
ProcessRequest childRequest(std::vector<std::string> args) {
    ProcessRequest req;
    req.program = childPath();
    req.args = std::move(args);
    req.wait = true;
    req.captureStdout = true;
    return req;
}

TEST(ProcessRunnerWindows, ArgumentsArriveUnchangedThroughTheCommandLine) {
    // Windows passes one command line, which the child splits again, so quotes and the backslashes
    // before them need escaping. In "trailing space\" the space forces quotes, and an undoubled
    // final backslash would escape the closing one.
    const std::vector<std::string> tricky = {
        "plain", "two words", "", "tab\there", "quote\"inside", "\"", "trailing\\", "trailing space\\",
        "back\\\\\"slash", "C:\\Program Files\\x\\", "%PATH%", "^&|<>()", "C:\\Иван\\Загрузки", "a\nb", " ",
    };
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), tricky.begin(), tricky.end());
    auto r = makeHostProcessRunner()->run(childRequest(args));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exitStatus, 0);
    std::string expected;
    // The length counts UTF-8 bytes, as in "9:two words". It shows an empty argument as "0:" and
    // keeps the line break inside "a\nb" from passing for the end of an argument.
    for (const auto& a : tricky) expected += std::to_string(a.size()) + ":" + a + "\n";
    EXPECT_EQ(r->stdoutText, expected);
}

TEST(ProcessRunnerWindows, ExitStatusAndLargeOutputAreCollected) {
    auto runner = makeHostProcessRunner();
    auto r = runner->run(childRequest({"exit", "3"}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exitStatus, 3);

    // The output is far larger than a pipe's buffer, so the runner must read while the child is
    // still writing.
    r = runner->run(childRequest({"bytes", "1000000"}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_EQ(r->stdoutText.size(), 1000000u) << "a full pipe must not stall the child";
}

TEST(ProcessRunnerWindows, MissingProgramIsAnError) {
    auto r = makeHostProcessRunner()->run({"oskelo-no-such-program", {}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("oskelo-no-such-program"), std::string::npos);
}

TEST(ProcessRunnerWindows, NoWaitReturnsAtOnce) {
    test::TempDir t;
    const auto marker = t.path() / "done";
    ProcessRequest req = childRequest({"touch-later", marker.string()});
    req.wait = false;
    req.captureStdout = false;
    auto r = makeHostProcessRunner()->run(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "returned before the child finished";
    // Polls for up to 100 × 100 ms, about ten seconds, and stops as soon as the marker exists.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the child runs on after we returned";
}

// A captured child inherits its pipe and nothing else: an inheritable handle that another part of
// the program holds at that moment stays out of its reach.
TEST(ProcessRunnerWindows, CapturedChildInheritsOnlyItsOwnHandles) {
    // The event is made inheritable on purpose: a child started with general handle inheritance
    // would receive it. It is manual-reset and starts unsignaled, so a signal from the child would
    // stay visible until the check below.
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char value[32];
    // An inherited handle keeps its numeric value in the child, so the value in hex is all the
    // child would need to use it.
    std::snprintf(value, sizeof value, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));

    auto r = makeHostProcessRunner()->run(childRequest({"signal", value}));
    ASSERT_TRUE(r) << r.error().text;
    // A zero timeout just reads the state. That is enough because run() has already waited for the
    // child to end.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child could signal an event it was never meant to hold";
    CloseHandle(event);
}

TEST(ProcessRunnerWindows, HiddenChildStillRunsAndAnswers) {
    ProcessRequest req = childRequest({"args", "hidden"});
    req.hideWindow = true;  // reg and the folder picker start this way
    auto r = makeHostProcessRunner()->run(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->stdoutText, "6:hidden\n");
}

}  // namespace
}  // namespace oskelo
