/*
 * Checks the rules for changing the agent's two folders while it runs. An accepted change creates
 * the folder, updates the settings, saves the config file and calls the dirs callback; a new watch
 * folder is also put in a queue that holds a single entry. A change that would make both folders
 * the same is refused before any of these effects. The last test races two changes to show that
 * the comparison and the store act as one step.
 */
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/agent.h"
#include "core/config.h"
#include "base/path_rules.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    test::TempDir t;
    std::string watch = (t.path() / "share").string();
    std::string down = (t.path() / "down").string();
    std::string config = (t.path() / "config.json").string();
    // The folders are reached without running a session, so the loopback addresses are only
    // placeholders for the settings. This member uses config, watch and down and must stay
    // declared after them.
    Agent agent{AgentSettings{"ws://127.0.0.1:1/ws", "http://127.0.0.1:1", config, watch, down}, Platform{}};
    std::vector<std::pair<std::string, std::string>> dirsSeen;

    void SetUp() override {
        agent.ui().install({.dirs = [this](const std::string& w, const std::string& d) { dirsSeen.emplace_back(w, d); }});
    }
};

TEST_F(Folders, RefusedChangesLeaveEverythingAlone) {
    auto s = agent.folders().setWatchDir(down + "/");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "папка раздачи не должна совпадать с папкой входящих загрузок");
    // The doubled slash and the dot are another spelling of the watch folder, so comparing the raw
    // texts would miss the match.
    s = agent.folders().setDownloadDir(watch + "//.");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "папка входящих загрузок не должна совпадать с папкой раздачи");

    EXPECT_EQ(agent.folders().getDirs().watchDir, watch);
    EXPECT_EQ(agent.folders().getDirs().downloadDir, down);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(dirsSeen.empty());
    EXPECT_FALSE(agent.folders().switchQueue().take().has_value());
}

TEST_F(Folders, WatchFolderChangeStoresSavesNotifiesAndQueues) {
    std::string upper = (t.path() / "DOWN").string();  // letter case counts: another folder
    ASSERT_TRUE(agent.folders().setWatchDir(upper));
    EXPECT_EQ(agent.folders().getDirs().watchDir, upper);
    EXPECT_TRUE(fs::is_directory(upper));
    EXPECT_EQ(test::readFile(config), encodeConfig({upper, down}));
    ASSERT_EQ(dirsSeen.size(), 1u);
    EXPECT_EQ(dirsSeen[0], std::make_pair(upper, down));

    // The queue holds one folder; a second change while the first is untaken is not queued,
    // but the settings follow it.
    std::string other = t.str() + "/other/./";
    ASSERT_TRUE(agent.folders().setWatchDir(other));
    EXPECT_EQ(agent.folders().getDirs().watchDir, other) << "stored as given, not cleaned";
    EXPECT_EQ(test::readFile(config), encodeConfig({other, down}));
    // The queue still gives the first folder although the settings already name the second, so
    // whoever takes an entry cannot treat it as the current watch folder.
    EXPECT_EQ(agent.folders().switchQueue().take(), std::optional<std::string>(upper));
    EXPECT_FALSE(agent.folders().switchQueue().take().has_value());
}

TEST_F(Folders, DownloadFolderChangeIsNotQueued) {
    std::string nd = (t.path() / "a" / "b").string();
    ASSERT_TRUE(agent.folders().setDownloadDir(nd));
    EXPECT_EQ(agent.folders().getDirs().downloadDir, nd);
    EXPECT_TRUE(fs::is_directory(nd));
    EXPECT_EQ(test::readFile(config), encodeConfig({watch, nd}));
    ASSERT_EQ(dirsSeen.size(), 1u);
    EXPECT_EQ(dirsSeen[0], std::make_pair(watch, nd));
    EXPECT_FALSE(agent.folders().switchQueue().take().has_value());
}

// Changing both folders to the same one from two tasks at once must never leave them equal.
TEST_F(Folders, ConcurrentChangesNeverMakeTheFoldersEqual) {
    // The callback from SetUp appends to dirsSeen without a lock, so it is replaced before two
    // threads start changing folders.
    agent.ui().install({.dirs = nullptr});
    for (int i = 0; i < 200; ++i) {
        std::string target = (t.path() / ("same" + std::to_string(i))).string();
        std::atomic<int> okCount{0};
        std::thread a([&] { okCount += agent.folders().setWatchDir(target).ok(); });
        std::thread b([&] { okCount += agent.folders().setDownloadDir(target).ok(); });
        a.join();
        b.join();
        auto d = agent.folders().getDirs();
        ASSERT_FALSE(samePath(d.watchDir, d.downloadDir)) << "round " << i;
        // Whichever thread comes second finds the target already in use and is refused. A count of
        // 2 would mean both passed the check before either stored; 0 would mean both were refused.
        ASSERT_EQ(okCount.load(), 1) << "round " << i;
        // When the watch change wins, it leaves its folder in the queue. Taking it lets the next
        // round start with an empty queue.
        agent.folders().switchQueue().take();
    }
}

}  // namespace
}  // namespace oskelo
