// The watch-folder monitor with the real folder watcher: events, sub-folders, folder switches
// (online, offline, in quick succession), races between scan and events, slow copies.
#include <set>

#include "base/path_rules.h"
#include "sharing/registration_state.h"
#include "sharing_session.h"

namespace oskelo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using MonitorTest = SharingSession;

// Reads the registry, not the server's log, so it shows what the agent offers at this moment. A
// set hides duplicates, so tests that care about double sharing also check sharedCount() or the
// number of "register" messages.
std::set<std::string> sharedNames(Agent& a) {
    std::set<std::string> out;
    for (auto& f : a.registry().listFiles()) out.insert(f->Name);
    return out;
}

TEST_F(MonitorTest, CopiedFileIsSharedAfterTheStabilityWait) {
    startSession();
    fs::create_directory(root.path() / "outside");
    writeFile(root.path() / "outside" / "photo.jpg", std::string(100000, 'p'));
    // Taken before the copy starts: read after it, the clock would miss part of the wait and the
    // 600 ms lower bound could fail for no reason.
    const auto copiedAt = Clock::now();
    fs::copy_file(root.path() / "outside" / "photo.jpg", watch / "photo.jpg");
    ASSERT_TRUE(server->waitCount("register", 1));
    const auto waited = Clock::now() - copiedAt;
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 3s);
    ASSERT_TRUE(waitShared("photo.jpg"));
    EXPECT_EQ(fileNamed("photo.jpg")->Path, joinPath(watch.string(), "photo.jpg"));
    EXPECT_EQ(fileNamed("photo.jpg")->Size, 100000);
}

TEST_F(MonitorTest, RenameAndDeletionUnregister) {
    writeFile(watch / "old.txt", "content");
    writeFile(watch / "bye.txt", "content");
    startSession();
    ASSERT_TRUE(server->waitFor([&] { return sharedCount() == 2; }));
    // The tokens are saved now because the records go with the rename and the deletion, and the
    // token is what tells which record an "unregister" message was about.
    const std::string oldToken = fileNamed("old.txt")->Token;
    const std::string byeToken = fileNamed("bye.txt")->Token;

    fs::rename(watch / "old.txt", watch / "new.txt");
    ASSERT_TRUE(waitShared("new.txt"));
    // Read without a wait of its own: the old name has to be unregistered by the time the new one
    // is shared.
    auto unregs = server->ofType("unregister");
    ASSERT_EQ(unregs.size(), 1u);
    EXPECT_EQ(unregs[0].token, oldToken);
    EXPECT_EQ(server->registersFor("new.txt"), 1);
    EXPECT_NE(fileNamed("new.txt")->Token, oldToken);

    fs::remove(watch / "bye.txt");
    // The count runs from the start of the session: the first "unregister" came from the rename,
    // so the deletion is number two, at index 1.
    ASSERT_TRUE(server->waitCount("unregister", 2));
    EXPECT_EQ(server->ofType("unregister")[1].token, byeToken);
    std::this_thread::sleep_for(800ms);  // the registration beside it finds nothing
    EXPECT_EQ(sharedNames(*agent), (std::set<std::string>{"new.txt"}));
    // Three in all: old.txt, bye.txt and new.txt. A fourth would mean that the deleted path had
    // been registered again.
    EXPECT_EQ(server->ofType("register").size(), 3u);
}

TEST_F(MonitorTest, SubFoldersAreNeverShared) {
    // This folder is there before the session and meets the first scan; "fresh" below is made
    // during the session and meets the events. Both ways in have to skip sub-folders.
    fs::create_directory(watch / "existing");
    writeFile(watch / "existing" / "inner.txt", "inner");
    startSession();
    fs::create_directory(watch / "fresh");
    writeFile(watch / "fresh" / "deep.txt", "deep");
    writeFile(watch / "top.txt", "top");
    ASSERT_TRUE(waitShared("top.txt"));
    // Longer than the 600 ms stability wait, so a registration of deep.txt that had been started
    // would have reached the server by now.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(sharedNames(*agent), (std::set<std::string>{"top.txt"}));
    EXPECT_EQ(server->ofType("register").size(), 1u);
}

TEST_F(MonitorTest, SwitchUnregistersEverythingAndSharesTheNewFolder) {
    const fs::path other = root.path() / "other";
    fs::create_directory(other);
    writeFile(watch / "a1.txt", "a");
    writeFile(watch / "a2.txt", "a");
    writeFile(other / "b1.txt", "b");
    startSession();
    ASSERT_TRUE(server->waitFor([&] { return sharedCount() == 2; }));

    ASSERT_TRUE(agent->folders().setWatchDir(other.string()));
    // Comparing the whole set waits for both halves of the switch: a1.txt and a2.txt gone, b1.txt
    // shared.
    ASSERT_TRUE(server->waitFor([&] { return sharedNames(*agent) == std::set<std::string>{"b1.txt"}; }));
    EXPECT_EQ(server->ofType("unregister").size(), 2u);

    // The new folder is watched, the old one is not.
    writeFile(other / "b2.txt", "b");
    // Written after b2.txt, hence the further 800 ms below: b2.txt being shared does not yet prove
    // that a3.txt was ignored.
    writeFile(watch / "a3.txt", "a");
    ASSERT_TRUE(waitShared("b2.txt"));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(sharedNames(*agent), (std::set<std::string>{"b1.txt", "b2.txt"}));
    EXPECT_EQ(server->registersFor("a3.txt"), 0);

    // Switching to the folder already watched gives every file a new link.
    const std::string before = fileNamed("b1.txt")->Link;
    ASSERT_TRUE(agent->folders().setWatchDir(other.string()));
    // The count is already 2 before the switch, so alone it would pass at once. The changed link
    // shows that b1.txt was registered anew, and the count that b2.txt is back too. The record may
    // be missing in between, hence the null check.
    ASSERT_TRUE(server->waitFor([&] {
        auto f = fileNamed("b1.txt");
        return f && f->Link != before && sharedCount() == 2;
    }));
}

TEST_F(MonitorTest, TwoQuickSwitchesEndOnTheLastFolder) {
    const fs::path b = root.path() / "b", c = root.path() / "c";
    fs::create_directory(b);
    fs::create_directory(c);
    writeFile(watch / "a.txt", "a");
    writeFile(b / "b.txt", "b");
    writeFile(c / "c.txt", "c");
    startSession();
    ASSERT_TRUE(waitShared("a.txt"));
    ASSERT_TRUE(agent->folders().setWatchDir(b.string()));
    // Follows at once, so the work for folder b may still be under way. The one-second sleep
    // further down gives a late registration of b.txt time to show itself.
    ASSERT_TRUE(agent->folders().setWatchDir(c.string()));
    ASSERT_TRUE(server->waitFor([&] { return sharedNames(*agent) == std::set<std::string>{"c.txt"}; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sharedNames(*agent), (std::set<std::string>{"c.txt"}));
    writeFile(c / "c2.txt", "c");
    ASSERT_TRUE(waitShared("c2.txt"));
}

TEST_F(MonitorTest, AnswerForAFileOfTheOldFolderIsDropped) {
    const fs::path other = root.path() / "other";
    fs::create_directory(other);
    writeFile(other / "b.txt", "b");
    // With false the server leaves registrations unanswered, so the test decides when each answer
    // comes.
    startSession(false);
    writeFile(watch / "a.txt", "a");
    ASSERT_TRUE(server->waitCount("register", 1));  // a.txt awaits its answer
    ASSERT_TRUE(agent->folders().setWatchDir(other.string()));
    ASSERT_TRUE(server->waitCount("register", 2));  // b.txt of the new folder
    EXPECT_EQ(server->ofType("register")[1].fileName, "b.txt");
    // The answers come in the order of the registrations. The agent still has to match the first
    // one to a.txt and drop it; had it forgotten a.txt at the switch, b.txt would be shared under
    // "for-a", which the last check would find.
    server->answer("", "for-a");
    server->answer("", "for-b");
    ASSERT_TRUE(waitShared("b.txt"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sharedNames(*agent), (std::set<std::string>{"b.txt"}));
    EXPECT_FALSE(agent->registry().findFileByToken("for-a"));
}

TEST_F(MonitorTest, SwitchWhileOfflineIsAppliedByTheNextSession) {
    const fs::path other = root.path() / "other";
    fs::create_directory(other);
    writeFile(watch / "a.txt", "a");
    writeFile(other / "b.txt", "b");
    startSession();
    ASSERT_TRUE(waitShared("a.txt"));
    const std::string firstLink = fileNamed("a.txt")->Link;

    server->drop();
    std::this_thread::sleep_for(300ms);  // the session has ended; the agent waits to reconnect
    ASSERT_TRUE(agent->folders().setWatchDir(other.string()));

    // The limit is generous because the agent pauses before it reconnects.
    acceptConnection(true, 15s);
    ASSERT_TRUE(waitShared("b.txt", 10s));
    std::this_thread::sleep_for(1500ms);  // the queued switch runs after the first scan
    EXPECT_EQ(sharedNames(*agent), (std::set<std::string>{"b.txt"}));
    EXPECT_EQ(server->registersFor("a.txt"), 0);
    writeFile(other / "b2.txt", "b");
    ASSERT_TRUE(waitShared("b2.txt"));
    EXPECT_NE(firstLink, "");
}

TEST_F(MonitorTest, ScanRacingEventsRegistersEachPathOnce) {
    startSession();
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("r" + std::to_string(i) + ".txt");
    // Five scans 150 ms apart last about 750 ms, while the 40 writes below take about 400 ms. So
    // scans fall among the file events and also come after the last one, when files may be
    // waiting, registering or already shared.
    std::thread rescans([&] {
        for (int i = 0; i < 5; ++i) {
            agent->monitor().scanDir(watch.string());
            std::this_thread::sleep_for(150ms);
        }
    });
    for (auto& n : names) {
        writeFile(watch / n, n);
        std::this_thread::sleep_for(10ms);
    }
    rescans.join();
    ASSERT_TRUE(server->waitFor([&] { return sharedCount() == names.size(); }));
    std::this_thread::sleep_for(1s);
    // Checked for each path, since a total alone could hide one file registered twice and another
    // missed.
    for (auto& n : names) EXPECT_EQ(server->registersFor(n), 1) << n;
    EXPECT_EQ(sharedCount(), names.size());
}

// A file whose copy takes longer than the stability wait is shared once the writes stop, and not
// while it is still growing.
TEST_F(MonitorTest, SlowCopyIsSharedOnceItStopsGrowing) {
    startSession();
    {
        std::ofstream out(watch / "big.bin", std::ios::binary);
        for (int i = 0; i < 16; ++i) {  // about 1.6 s of writing
            // Without the flush the bytes could stay in the stream's buffer, and the size on disk
            // would not grow every 100 ms, well inside the stability wait.
            out << std::string(4096, 'b') << std::flush;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(server->registersFor("big.bin"), 0) << "registered while still growing";
    }
    ASSERT_TRUE(waitShared("big.bin", 5s));
    EXPECT_EQ(fileNamed("big.bin")->Size, 16 * 4096);
    EXPECT_EQ(server->registersFor("big.bin"), 1);
    // Writes to a shared file change nothing.
    { std::ofstream(watch / "big.bin", std::ios::app) << "more"; }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server->registersFor("big.bin"), 1);
}

}  // namespace
}  // namespace oskelo::test
