// The Windows folder watcher on real folders: a change right after add() is never lost (before
// start() or after), the events of each kind of change under the scan's path form, removing a
// folder, a folder that cannot be watched, closing.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/path_rules.h"
#include "platform/folder_watcher.h"
#include "platform/host_facilities.h"
#include "support/folder_event_recorder.h"
#include "base/utf8_path.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;
using test::FolderEventRecorder;

std::unique_ptr<FolderWatcher> newWatcher() {
    auto made = makeHostFolderWatchers()->create();
    EXPECT_TRUE(made);
    return made ? std::move(made.value()) : nullptr;
}

std::string in(const test::TempDir& dir, const std::string& name) {
    return joinPath(dir.str(), name, PathRules::Windows);
}

TEST(FolderWatcherWindows, FirstChangeAfterAddIsNeverLost) {
    // Before start(): the change waits for the callback.
    test::TempDir a, b;
    FolderEventRecorder rec;
    auto watcher = newWatcher();
    ASSERT_TRUE(watcher->add(a.str()));
    std::ofstream(a.path() / "early.txt") << "x";
    watcher->start([&](FolderEvent e) { rec.onEvent(std::move(e)); }, [&] { rec.onClosed(); });
    EXPECT_TRUE(rec.waitFor(in(a, "early.txt"), OpCreated));

    // After start(): a folder added while running (the monitor's folder switch) sees the change
    // made right after add() returns.
    for (int i = 0; i < 20; ++i) {
        test::TempDir c;
        ASSERT_TRUE(watcher->add(c.str()));
        std::ofstream(c.path() / "first.txt") << "x";
        EXPECT_TRUE(rec.waitFor(in(c, "first.txt"), OpCreated)) << "round " << i;
        ASSERT_TRUE(watcher->remove(c.str()));
    }
}

TEST(FolderWatcherWindows, ReportsEachKindOfChangeUnderTheScansPathForm) {
    test::TempDir dir, outside;
    FolderEventRecorder rec;
    auto watcher = newWatcher();
    // Added with a trailing separator and a "." element: the event path is still the cleaned join.
    ASSERT_TRUE(watcher->add(dir.str() + "\\.\\"));
    watcher->start([&](FolderEvent e) { rec.onEvent(std::move(e)); }, [&] { rec.onClosed(); });

    std::ofstream(dir.path() / "a.txt") << "x";
    EXPECT_TRUE(rec.waitFor(in(dir, "a.txt"), OpCreated));
    { std::ofstream(dir.path() / "a.txt", std::ios::app) << "more"; }
    EXPECT_TRUE(rec.waitFor(in(dir, "a.txt"), OpWritten));
    fs::rename(dir.path() / "a.txt", dir.path() / "b.txt");
    EXPECT_TRUE(rec.waitFor(in(dir, "a.txt"), OpRenamed));
    EXPECT_TRUE(rec.waitFor(in(dir, "b.txt"), OpCreated));
    fs::remove(dir.path() / "b.txt");
    EXPECT_TRUE(rec.waitFor(in(dir, "b.txt"), OpRemoved));
    std::ofstream(outside.path() / pathFromUtf8("Файл.txt")) << "in";
    fs::rename(outside.path() / pathFromUtf8("Файл.txt"), dir.path() / pathFromUtf8("Файл.txt"));
    EXPECT_TRUE(rec.waitFor(in(dir, "Файл.txt"), OpCreated)) << "names arrive as UTF-8";
}

TEST(FolderWatcherWindows, RemovedFolderIsSilentMissingFolderFailsCloseEndsTheStream) {
    test::TempDir first, second;
    FolderEventRecorder rec;
    auto watcher = newWatcher();
    ASSERT_TRUE(watcher->add(first.str()));
    ASSERT_TRUE(watcher->add(second.str()));
    watcher->start([&](FolderEvent e) { rec.onEvent(std::move(e)); }, [&] { rec.onClosed(); });
    ASSERT_TRUE(watcher->remove(first.str()));
    EXPECT_FALSE(watcher->remove(first.str()));
    std::ofstream(first.path() / "quiet.txt") << "x";
    std::ofstream(second.path() / "loud.txt") << "x";
    EXPECT_TRUE(rec.waitFor(in(second, "loud.txt"), OpCreated));
    EXPECT_FALSE(rec.any(in(first, "quiet.txt")));

    const auto missing = watcher->add(first.str() + "\\missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("missing"), std::string::npos) << missing.error().text;

    watcher->close();
    EXPECT_TRUE(rec.waitClosed());
    watcher->close();  // idempotent
}

}  // namespace
}  // namespace oskelo
