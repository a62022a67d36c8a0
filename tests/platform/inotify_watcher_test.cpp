// The Linux folder watcher on real folders: the events of each kind of change, the path form,
// removing a folder, closing, and an overflow of the event queue that holds nothing up.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_rules.h"
#include "platform/folder_watcher.h"
#include "platform/host_facilities.h"
#include "support/folder_event_recorder.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FolderEventRecorder;

struct Watched {
    test::TempDir dir;
    FolderEventRecorder rec;
    std::unique_ptr<FolderWatcher> watcher;

    explicit Watched(const std::string& addAs = "") {
        auto made = makeHostFolderWatchers()->create();
        EXPECT_TRUE(made);
        watcher = std::move(made.value());
        EXPECT_TRUE(watcher->add(addAs.empty() ? dir.str() : addAs));
        watcher->start([this](FolderEvent e) { rec.onEvent(std::move(e)); }, [this] { rec.onClosed(); });
    }
    ~Watched() { watcher.reset(); }
    std::string path(const std::string& name) const { return joinPath(dir.str(), name); }
};

TEST(InotifyWatcher, ReportsEachKindOfChangeUnderTheScansPathForm) {
    // The folder added with a trailing separator and a "." element: the event path is still the
    // cleaned join, as the scan forms it.
    test::TempDir probe;
    Watched w;
    ASSERT_TRUE(w.watcher->remove(w.dir.str()));
    ASSERT_TRUE(w.watcher->add(w.dir.str() + "/./"));

    std::ofstream(w.dir.path() / "a.txt") << "x";
    EXPECT_TRUE(w.rec.waitFor(w.path("a.txt"), OpCreated));
    EXPECT_TRUE(w.rec.waitFor(w.path("a.txt"), OpWritten));
    { std::ofstream(w.dir.path() / "a.txt", std::ios::app) << "more"; }
    EXPECT_TRUE(w.rec.waitFor(w.path("a.txt"), OpWritten));
    fs::permissions(w.dir.path() / "a.txt", fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_TRUE(w.rec.waitFor(w.path("a.txt"), OpAttrib));
    fs::rename(w.dir.path() / "a.txt", w.dir.path() / "b.txt");
    EXPECT_TRUE(w.rec.waitFor(w.path("a.txt"), OpRenamed));
    EXPECT_TRUE(w.rec.waitFor(w.path("b.txt"), OpCreated));
    fs::remove(w.dir.path() / "b.txt");
    EXPECT_TRUE(w.rec.waitFor(w.path("b.txt"), OpRemoved));
    // moved in from outside, and out again
    std::ofstream(probe.path() / "in.txt") << "in";
    fs::rename(probe.path() / "in.txt", w.dir.path() / "in.txt");
    EXPECT_TRUE(w.rec.waitFor(w.path("in.txt"), OpCreated));
    fs::rename(w.dir.path() / "in.txt", probe.path() / "in.txt");
    EXPECT_TRUE(w.rec.waitFor(w.path("in.txt"), OpRenamed));
}

TEST(InotifyWatcher, RemovedFolderIsSilentAndCloseEndsTheStream) {
    Watched w;
    test::TempDir second;
    ASSERT_TRUE(w.watcher->add(second.str()));
    ASSERT_TRUE(w.watcher->remove(w.dir.str()));
    EXPECT_FALSE(w.watcher->remove(w.dir.str()));  // no longer watched
    std::ofstream(w.dir.path() / "quiet.txt") << "x";
    std::ofstream(second.path() / "loud.txt") << "x";
    EXPECT_TRUE(w.rec.waitFor(joinPath(second.str(), "loud.txt"), OpCreated));
    EXPECT_FALSE(w.rec.any(w.path("quiet.txt")));

    EXPECT_FALSE(w.watcher->add(w.dir.str() + "/missing"));
    w.watcher->close();
    EXPECT_TRUE(w.rec.waitClosed());
    w.watcher->close();  // idempotent
}

TEST(InotifyWatcher, OverflowIsReportedAndLaterEventsStillCome) {
    Watched w;
    std::ofstream(w.dir.path() / "t.txt") << "x";
    ASSERT_TRUE(w.rec.waitFor(w.path("t.txt"), OpCreated));
    // Hold the delivery so the kernel's queue (16384 events by default) fills up.
    w.rec.hold(true);
    std::ofstream(w.dir.path() / "hold.txt") << "x";
    std::this_thread::sleep_for(100ms);
    // Alternating between two files: the kernel merges an event equal to the one queued last.
    const std::string t1 = (w.dir.path() / "t.txt").string(), t2 = (w.dir.path() / "hold.txt").string();
    for (int i = 0; i < 20000; ++i) {
        ::chmod(t1.c_str(), (i % 2) ? 0644 : 0600);
        ::chmod(t2.c_str(), (i % 2) ? 0644 : 0600);
    }
    w.rec.hold(false);
    EXPECT_TRUE(w.rec.waitError(10s));
    std::ofstream(w.dir.path() / "after.txt") << "x";
    EXPECT_TRUE(w.rec.waitFor(w.path("after.txt"), OpCreated));
}

}  // namespace
}  // namespace oskelo
