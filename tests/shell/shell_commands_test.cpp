// The Linux shell commands: the XDG autostart entry in a temporary home folder, and the programs
// started for links and folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/shell_commands_linux.h"
#include "platform/process_runner.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder for the test's duration.
class TempHome {
public:
    // Both variables are saved before either changes. XDG_CONFIG_HOME has to be unset because it
    // takes precedence over HOME/.config, which would put the entry outside the temporary folder.
    TempHome() {
        saveEnv("HOME", home_);
        saveEnv("XDG_CONFIG_HOME", config_);
        ::setenv("HOME", dir.str().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // The environment belongs to the whole process, so later tests would otherwise see a home
    // folder that is gone.
    ~TempHome() {
        restoreEnv("HOME", home_);
        restoreEnv("XDG_CONFIG_HOME", config_);
    }
    std::string entry() const { return dir.str() + "/.config/autostart/OskeloShareAgent.desktop"; }
    test::TempDir dir;

private:
    // Copies the text, since a later setenv may invalidate getenv's pointer. An unset variable
    // leaves the slot empty and is unset again on restore, while one set to "" comes back as "".
    static void saveEnv(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
        if (slot) ::setenv(name, slot->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> home_, config_;
};

TEST(LinuxAutostart, RoundTripInTheUsersAutostartFolder) {
    TempHome home;
    EXPECT_FALSE(linux_shell::isAutostartEnabled());

    const std::string exe = "/opt/Oskelo Share/oskelo-agent";
    ASSERT_TRUE(linux_shell::setAutostart(true, exe));
    ASSERT_TRUE(linux_shell::setAutostart(true, exe));  // twice: still one entry
    EXPECT_TRUE(linux_shell::isAutostartEnabled());
    const std::string text = test::readFile(home.entry());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
    // The space in the path is why the value must be quoted: unquoted, it would split into a
    // program and an argument. The newlines on both sides show that the key has a line of its own.
    EXPECT_NE(text.find("\nExec=\"/opt/Oskelo Share/oskelo-agent\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    // Listing the folder also catches a second entry or a leftover temporary file, which reading
    // the one known path would miss.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(home.entry()).parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"OskeloShareAgent.desktop"});

    ASSERT_TRUE(linux_shell::setAutostart(false, exe));
    EXPECT_FALSE(linux_shell::isAutostartEnabled());
    EXPECT_FALSE(linux_shell::setAutostart(false, exe));  // nothing left to remove
}

TEST(LinuxAutostart, AnyEntryOfThatNameCountsAsEnabled) {
    TempHome home;
    fs::create_directories(fs::path(home.entry()).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // check. Its Exec names another program, which shows that the entry's presence decides, not
    // its content.
    std::ofstream(home.entry()) << "[Desktop Entry]\nExec=/somewhere/else\n";
    EXPECT_TRUE(linux_shell::isAutostartEnabled());
}

TEST(LinuxAutostart, UnknownExecutableIsRefused) {
    TempHome home;
    auto st = linux_shell::setAutostart(true, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "не удалось определить путь к exe");
    EXPECT_FALSE(linux_shell::isAutostartEnabled());
}

// Two layers of escaping apply. Quoting puts a backslash before $, a backtick, a double quote and
// a backslash; the string rule then doubles each backslash. So $ is written with two backslashes
// before it, and one backslash in the path becomes four. A percent sign is doubled because a
// single one starts a field code.
TEST(LinuxAutostart, ExecValueKeepsSpecialCharactersLiteral) {
    struct Case {
        std::string path;
        std::string exec;
    } cases[] = {
        {"/usr/bin/agent", "\"/usr/bin/agent\""},
        {"/a b/c", "\"/a b/c\""},
        {"/x$HOME/`id`/100%", "\"/x\\\\$HOME/\\\\`id\\\\`/100%%\""},
        {"/q\"uote\\back", "\"/q\\\\\"uote\\\\\\\\back\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(linux_shell::desktopExecQuote(c.path), c.exec);
    }
}

// Starts no program: it keeps each request and reports success with a default result.
class RecordingRunner : public ProcessRunner {
public:
    Result<ProcessResult> run(const ProcessRequest& req) override {
        requests.push_back(req);
        return ProcessResult{};
    }
    std::vector<ProcessRequest> requests;
};

TEST(LinuxOpen, LinksAndCleanedFoldersGoToXdgOpenWithoutWaiting) {
    test::TempDir tmp;
    RecordingRunner runner;
    linux_shell::openURL(runner, "http://127.0.0.1:1234/?a=1&b=2");
    // The cleaned form of the path opened next: the double slash, the "." part and the trailing
    // slash are gone. Nothing has created this folder yet.
    const std::string removed = tmp.str() + "/gone/again";
    EXPECT_TRUE(linux_shell::openDirectory(runner, tmp.str() + "//gone/./again/"));
    ASSERT_EQ(runner.requests.size(), 2u);
    EXPECT_EQ(runner.requests[0].program, "xdg-open");
    EXPECT_EQ(runner.requests[0].args, std::vector<std::string>{"http://127.0.0.1:1234/?a=1&b=2"});
    EXPECT_FALSE(runner.requests[0].wait);
    EXPECT_EQ(runner.requests[1].program, "xdg-open");
    EXPECT_EQ(runner.requests[1].args, std::vector<std::string>{removed});
    EXPECT_FALSE(runner.requests[1].wait);
    EXPECT_TRUE(fs::is_directory(removed));  // made again before it is opened
}

}  // namespace
}  // namespace oskelo
