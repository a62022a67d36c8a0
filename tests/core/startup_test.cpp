// Start-up of the real agent program, each run from a fresh folder of its own.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/agent_instance_turn.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent keeps config.json and its folders beside itself, and its instance lock in
// XDG_RUNTIME_DIR: both are private to the fixture. On Windows the lock is one for the whole
// session, which every test of the Wine suite shares: the fixture takes its turn.
class AgentProcess : public ::testing::Test {
protected:
    // Declared first, so that the turn is taken before the folder is made and given back only
    // after the folder is gone.
    test::AgentInstanceTurn turn;
    test::TempDir home;
    fs::path built = test::builtProgram("oskelo-agent");
    // Built from the two members above, so it must stay below them: members are initialised in the
    // order of their declaration.
    fs::path exe = home.path() / built.filename();
    fs::path runtime = home.path() / "runtime";

    // Puts the program into the fixture's folder, because it looks for config.json beside itself.
    // A hard link saves copying the binary; it fails when the two folders lie on different file
    // systems, and then a copy is made.
    void SetUp() override {
        std::error_code ec;
        fs::create_hard_link(built, exe, ec);
        if (ec) fs::copy_file(built, exe);
        fs::create_directory(runtime);
    }

    // The empty display and session bus addresses keep the child off the desktop of whoever runs
    // the tests. Standard error is merged into the output, so one reader sees the notices and the
    // folder lines in a single stream.
    test::ChildOptions options() const {
        test::ChildOptions o;
        o.env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", ""}};
        o.workingDir = home.str();
        o.mergeStderr = true;
        return o;
    }
    // Points the agent at port 1 of the loopback address, so that no run talks to a real server.
    // The extra options go in front: {"-dir", "x"} gives -dir x -url ... -ws ....
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"-url", "http://127.0.0.1:1", "-ws", "ws://127.0.0.1:1/ws"};
        a.insert(a.begin(), extra.begin(), extra.end());
        return a;
    }
    // Starts the agent and waits until it has settled its folders; returns the two folder lines.
    std::vector<std::string> startAndSettle(test::ChildProcess& p, const std::vector<std::string>& a) {
        // The ten seconds below apply to each line, not to the whole start. Reading ends with the
        // download folder line, which comes second, so the dashboard line after it is still there
        // for the caller. The process keeps running and the caller has to stop it.
        std::string err;
        EXPECT_TRUE(p.start(exe.string(), a, options(), &err)) << err;
        std::vector<std::string> lines;
        while (auto line = p.readLine(10s)) {
            // rfind with position 0 asks whether the line starts with this text.
            if (line->rfind("Папка раздачи: ", 0) == 0 || line->rfind("Папка загрузок: ", 0) == 0)
                lines.push_back(*line);
            if (line->rfind("Папка загрузок: ", 0) == 0) break;
        }
        EXPECT_EQ(lines.size(), 2u);
        return lines;
    }
};

// Lays out what may be removed and what must stay, then checks the folders after one start. Only
// files directly in the share or download folder whose name ends in .part, in any letter case, may
// go.
TEST_F(AgentProcess, DirOptionOverwritesConfigAndLeftoverPartFilesGo) {
    fs::path share = home.path() / "mine";
    fs::path down = home.path() / "DownloadsOskelo";
    fs::create_directories(share / "sub");
    // A folder with such a name must survive, for the clean-up takes files only.
    fs::create_directories(down / "c.part");
    for (const char* f : {"a.PART", "b.part", "keep.txt"}) test::writeFile(share / f, "x");
    // Lies one level down, where the clean-up must not reach.
    test::writeFile(share / "sub" / "d.part", "x");
    test::writeFile(down / "old.part", "x");
    // Neither folder may be taken from here: -dir replaces the first, and the second falls back to
    // the default beside the program.
    test::writeFile(home.path() / "config.json", R"({"watch_dir":"/elsewhere","download_dir":"/other"})");

    test::ChildProcess p;
    auto lines = startAndSettle(p, args({"-dir", share.string()}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Папка раздачи: " + share.string());
    EXPECT_EQ(lines[1], "Папка загрузок: " + down.string());
    auto dashboard = p.readLine(10s);
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->rfind("Панель управления: http://127.0.0.1:", 0), 0u) << *dashboard;
    // Compared with the encoder's own text, so both settled folders must have been written back.
    EXPECT_EQ(test::readFile(home.path() / "config.json"), encodeConfig({share.string(), down.string()}));

    EXPECT_FALSE(fs::exists(share / "a.PART"));
    EXPECT_FALSE(fs::exists(share / "b.part"));
    EXPECT_FALSE(fs::exists(down / "old.part"));
    EXPECT_TRUE(fs::exists(share / "keep.txt"));
    EXPECT_TRUE(fs::exists(share / "sub" / "d.part"));
    EXPECT_TRUE(fs::is_directory(down / "c.part"));

    EXPECT_EQ(p.stop(5s), 0) << "SIGTERM (WM_CLOSE to its stop window on Windows) ends the agent cleanly";
}

// Sharing the default download folder would make one folder serve both purposes, so the downloads
// move to the alternate name.
TEST_F(AgentProcess, DirEqualToDefaultDownloadFolderMovesDownloadsBesideIt) {
    fs::path down = home.path() / "DownloadsOskelo";
    fs::path alternate = home.path() / kAlternateDownloadDirName;
    test::ChildProcess p;
    // The added slash makes the text differ from the default path while the folder is the same, so
    // a plain comparison of strings would miss it. The config keeps the slash as typed.
    auto lines = startAndSettle(p, args({"-dir", down.string() + "/"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Папка загрузок: " + alternate.string());
    EXPECT_EQ(test::readFile(home.path() / "config.json"), encodeConfig({down.string() + "/", alternate.string()}));
    EXPECT_TRUE(fs::is_directory(alternate));
    EXPECT_EQ(p.stop(5s), 0);
}

#ifndef _WIN32
// Linux only: the Windows agent always has a desktop and tells both in message boxes.
TEST_F(AgentProcess, FirstRunWithoutDisplayUsesDefaultsAndTellsWhere) {
    test::ChildProcess p;
    std::string err;
    ASSERT_TRUE(p.start(exe.string(), args(), options(), &err)) << err;
    std::string share = (home.path() / "ShareOskelo").string(), down = (home.path() / "DownloadsOskelo").string();
    bool noticeSeen = false;
    // Reads up to the notice's last line, or until ten seconds bring no line.
    while (auto line = p.readLine(10s)) {
        if (*line == "Oskelo Share — Агент запущен") noticeSeen = true;
        if (*line == "Ищите зелёный значок со стрелкой в системном трее и выберите «Управление закачками».")
            break;
    }
    EXPECT_TRUE(noticeSeen) << "without a display the notice goes to standard error";
    EXPECT_EQ(test::readFile(home.path() / "config.json"), encodeConfig({share, down}));
    EXPECT_TRUE(fs::is_directory(share));
    EXPECT_TRUE(fs::is_directory(down));
    EXPECT_EQ(p.stop(5s), 0);

    // The next start reads config.json: no notice.
    test::ChildProcess again;
    auto lines = startAndSettle(again, args());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Папка раздачи: " + share);
    EXPECT_EQ(again.stop(5s), 0);
    // startAndSettle has taken the lines up to the download folder, so this searches what came
    // after them.
    EXPECT_EQ(again.readAll(1s).find("Агент запущен"), std::string::npos);
}

// Both agents get the same runtime folder and so compete for one lock. The second has to repeat
// the first one's dashboard line word for word, which is why that line is kept.
TEST_F(AgentProcess, SecondInstanceOnlyTellsWhereTheDashboardIsAndExitsZero) {
    test::ChildProcess first;
    ASSERT_EQ(startAndSettle(first, args({"-dir", (home.path() / "s").string()})).size(), 2u);
    auto dashboard = first.readLine(10s);
    ASSERT_TRUE(dashboard);
    ASSERT_EQ(dashboard->rfind("Панель управления: http://127.0.0.1:", 0), 0u) << *dashboard;

    test::ChildProcess second;
    ASSERT_TRUE(second.start(exe.string(), args({"-dir", (home.path() / "t").string()}), options()));
    std::string out = second.readAll(10s);
    EXPECT_EQ(second.wait(5s), std::optional<int>(0));
    EXPECT_NE(out.find("Oskelo Share — Агент уже запущен"), std::string::npos) << out;
    EXPECT_NE(out.find("Приложение Oskelo Share уже работает в фоновом режиме.\n\n" + *dashboard + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("трее"), std::string::npos) << "no tray icon is promised: " << out;
    EXPECT_FALSE(fs::exists(home.path() / "t")) << "the second instance reads no options";

    EXPECT_EQ(first.stop(5s), 0);
    EXPECT_FALSE(fs::exists(runtime / "oskelo-share-agent.dashboard")) << "the address goes with the lock";
    // The lock went with the first agent.
    test::ChildProcess third;
    // The same -dir value that the second agent ignored works now.
    EXPECT_EQ(startAndSettle(third, args({"-dir", (home.path() / "t").string()})).size(), 2u);
    EXPECT_EQ(third.stop(5s), 0);
}
#endif

// Help ends with status 0 and a wrong option with 2. An unknown option also prints the usage text,
// and a -dir without its value is named in the message.
TEST_F(AgentProcess, OptionErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {{"-h"}, 0, "Принудительно задать папку раздачи"},
        {{"--help"}, 0, "URL сигнального сервера WebSocket"},
        {{"-nope"}, 2, "Базовый URL веб-интерфейса"},
        {{"-dir"}, 2, "-dir"},
    };
    for (const auto& c : cases) {
        test::ChildProcess p;
        // Passes the row's options alone, without the server addresses that args() would add.
        ASSERT_TRUE(p.start(exe.string(), c.args, options()));
        std::string out = p.readAll(10s);
        EXPECT_EQ(p.wait(5s), std::optional<int>(c.status)) << c.args[0];
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(home.path() / "config.json")) << "nothing is settled before the options parse";
}

}  // namespace
}  // namespace oskelo
