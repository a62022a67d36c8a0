/*
 * Checks the Linux desktop facilities against real files and environment variables, with a shell
 * script in place of zenity. Each test gets its own temporary folder, a desktop that runs real
 * processes, and environment changes that are undone at the end. The lock tests point the folder
 * variables at the temporary folder and try to acquire the lock there. The dialog tests install
 * the script first, call the desktop, then compare its answer and the arguments that the script
 * wrote to a file.
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/host_facilities.h"
#include "platform/tray.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

// Environment changes for one test, undone afterwards.
class ScopedEnv {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        // Undone newest first, because a name can be changed twice in one test. Two fakeZenity
        // calls take PATH from P to bin:P to bin:bin:P; going backwards restores bin:P and then P.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    // An empty optional means that the variable was not set, which differs from being set to an
    // empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class LinuxDesktop : public ::testing::Test {
protected:
    test::TempDir t;
    ScopedEnv env;
    // Built before the test body changes the environment, so the tests need the desktop to read
    // the variables at each call.
    std::shared_ptr<Desktop> desktop = makeHostDesktop(makeHostProcessRunner());

    // A stand-in for zenity on PATH: records its arguments, prints `output`, exits with `status`.
    void fakeZenity(const std::string& output, int status) {
        auto bin = t.path() / "bin";
        fs::create_directories(bin);
        auto script = bin / "zenity";
        // The output becomes printf's format, so a backslash and n in it print as a line feed, and
        // a percent sign would be taken as a directive. Each argument is recorded on its own line.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                     (t.path() / "args").string() + "\"\nprintf '" + output + "'\nexit " +
                                     std::to_string(status) + "\n";
        fs::permissions(script, fs::perms::owner_all);
        // The script's folder goes in front of the old PATH: the fake is found first, and other
        // programs stay reachable.
        env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
        env.set("DISPLAY", ":99");
    }
};

TEST_F(LinuxDesktop, SingleInstanceLockIsPerRuntimeFolder) {
    env.set("XDG_RUNTIME_DIR", t.str());
    auto first = desktop->acquireSingleInstance();
    ASSERT_TRUE(first.acquired);
    ASSERT_TRUE(first.lock);
    // A second try is refused even within the same process while the first lock is held.
    EXPECT_FALSE(desktop->acquireSingleInstance().acquired);

    first.lock->release();
    first.lock->release();  // idempotent
    auto again = desktop->acquireSingleInstance();
    EXPECT_TRUE(again.acquired);
    EXPECT_TRUE(again.lock);
}

TEST_F(LinuxDesktop, LockFallsBackToTempFolderWithUserId) {
    env.unset("XDG_RUNTIME_DIR");
    env.set("TMPDIR", t.str());
    auto r = desktop->acquireSingleInstance();
    ASSERT_TRUE(r.acquired);
    // The user id in the name keeps users who share one temporary folder from blocking each other.
    EXPECT_TRUE(fs::exists(t.path() / ("oskelo-share-agent-" + std::to_string(::getuid()) + ".lock")));
}

TEST_F(LinuxDesktop, UnusableLockFolderStillLetsStartupGoOn) {
    // The folder is never created, so no lock file can be made in it, yet the result must still
    // count as acquired.
    env.set("XDG_RUNTIME_DIR", (t.path() / "missing").string());
    auto r = desktop->acquireSingleInstance();
    EXPECT_TRUE(r.acquired);
}

TEST_F(LinuxDesktop, WithoutDisplayNoticeGoesToStderrAndPickerChoosesNothing) {
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    desktop->showInfoBox("Заголовок", "Текст\nвторая строка");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Заголовок\nТекст\nвторая строка\n");
    EXPECT_EQ(desktop->pickFolderDialog("Выберите"), std::nullopt);
}

TEST_F(LinuxDesktop, PickerAnswerIsTrimmed) {
    fakeZenity("  /srv/my share \\n", 0);
    EXPECT_EQ(desktop->pickFolderDialog("Выберите папку"), std::optional<std::string>("/srv/my share"));
    EXPECT_EQ(test::readFile(t.path() / "args"), "--file-selection\n--directory\n--title=Выберите папку\n");
}

TEST_F(LinuxDesktop, PickerCancelOrEmptyAnswerIsNotChosen) {
    // The script prints a path but exits with 1: the status decides, and the printed path is
    // ignored.
    fakeZenity("/srv/x\\n", 1);
    EXPECT_EQ(desktop->pickFolderDialog("p"), std::nullopt);
    fakeZenity(" \\n\\t", 0);
    EXPECT_EQ(desktop->pickFolderDialog("p"), std::nullopt);
}

TEST_F(LinuxDesktop, NoticeUsesZenityWhenDisplayPresent) {
    fakeZenity("", 0);
    ::testing::internal::CaptureStderr();
    desktop->showInfoBox("T", "<b>x</b> & y");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // With --no-markup the tags and the ampersand are shown as typed, so the text is passed on
    // without escaping.
    EXPECT_EQ(test::readFile(t.path() / "args"), "--info\n--no-markup\n--title=T\n--text=<b>x</b> & y\n");
}

TEST_F(LinuxDesktop, ExePathIsTheResolvedRunningProgram) {
    std::string exe = desktop->getExePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::path(exe).is_absolute());
    // This is the file name of the test program itself and must change along with it.
    EXPECT_EQ(fs::path(exe).filename(), "test_platform");
    EXPECT_FALSE(fs::is_symlink(exe));
}

TEST(HostTray, LinuxHasNoTray) {
    auto tray = makeHostTray();
    ASSERT_TRUE(tray);
    EXPECT_FALSE(tray->available());
}

}  // namespace
}  // namespace oskelo
