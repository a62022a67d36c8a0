// The tray menu against a tray with no desktop behind it: the menu as built, the callbacks'
// effects, every click's action, concurrent callbacks and the menu loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "fakes/fake_clipboard.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_tray.h"
#include "shell/tray_icon.h"
#include "shell/tray_menu.h"
#include "support/wait_until.h"

namespace oskelo {
namespace {

// The autostart item names the system the agent starts with.
#ifdef _WIN32
constexpr const char* kAutostartText = "Запускать вместе с Windows";
#else
constexpr const char* kAutostartText = "Запускать вместе с системой";
#endif

using namespace std::chrono_literals;

class StubAgent : public MenuAgent {
public:
    // Reads dashboard without the lock, so a test sets it before the menu is in use and leaves it
    // alone afterwards.
    std::string dashboardAddress() const override { return dashboard; }
    std::string lastLink() const override {
        std::lock_guard lk(m);
        return link;
    }
    Folders folders() const override {
        std::lock_guard lk(m);
        return dirs;
    }
    std::string dashboard = "http://127.0.0.1:4321";
    // Mutable so that the const getters can lock it, and public so that a test can hold it while
    // changing dirs.
    mutable std::mutex m;
    std::string link;
    Folders dirs{"/home/u/Share", "/home/u/Down"};
};

constexpr const char* kSite = "https://share.example";
constexpr const char* kStartTooltip = "Oskelo Share — прямой обмен файлами";

class TrayMenuTest : public ::testing::Test {
protected:
    test::FakeTray tray;
    test::FakeDesktop desktop;
    test::FakeClipboard clipboard;
    StubAgent agent;
    // Declared last and so destroyed first, while the tray, agent, desktop and clipboard it was
    // given still exist.
    std::unique_ptr<TrayMenu> menu;

    void build(bool autostart = false) {
        // Set before the menu is made, because the autostart item takes its first tick from the
        // desktop's state.
        desktop.autostart = autostart;
        menu = std::make_unique<TrayMenu>(tray, agent, desktop, &clipboard,
                                          TrayMenuSettings{kSite, "/home/u/Share", "/home/u/Down"});
        menu->build();
    }
    TrayItemState item(TrayItemId id) { return tray.item(id).value(); }
    const TrayMenu::Items& ids() { return menu->items(); }
};

TEST_F(TrayMenuTest, BuildsIconTooltipAndItemsInOrder) {
    for (bool autostart : {false, true}) {
        SCOPED_TRACE(autostart ? "autostart on" : "autostart off");
        // Each round gets its own tray; with the fixture's, the second menu's items would join the
        // first's.
        test::FakeTray fresh;
        desktop.autostart = autostart;
        TrayMenu m(fresh, agent, desktop, &clipboard, {kSite, "/home/u/Share", "/home/u/Down"});
        m.build();
        EXPECT_EQ(fresh.icon(), generateTrayIcon());
        EXPECT_EQ(fresh.tooltip(), kStartTooltip);

        struct Row {
            bool separator;
            std::string title, tooltip;
            bool enabled, checkable, checked;
        };
        // The state before any callback: status and copy-link start disabled, as there is neither
        // a connection nor a link yet. Only the autostart row depends on the round.
        const std::vector<Row> want = {
            {false, "○ Подключение к серверу...", "Состояние связи с сервером", false, false, false},
            {true, "", "", true, false, false},
            {false, "Управление закачками (0)", "Открыть локальный менеджер раздачи и приёма файлов", true, false, false},
            {false, "Скопировать последнюю ссылку", "Скопировать URL свежего файла", false, false, false},
            {false, "Открыть сайт сервиса", "Открыть https://share.example в браузере", true, false, false},
            {true, "", "", true, false, false},
            {false, "Открыть папку раздачи", "/home/u/Share", true, false, false},
            {false, "Открыть папку загрузок", "/home/u/Down", true, false, false},
            {false, kAutostartText, "Автозагрузка агента при входе в систему", true, true, autostart},
            {true, "", "", true, false, false},
            {false, "Выход", "Завершить работу агента", true, false, false},
        };
        const auto items = fresh.items();
        // Stops here on a different count, since the loop below indexes items by the length of
        // want.
        ASSERT_EQ(items.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("item " + std::to_string(i + 1));
            EXPECT_EQ(items[i].separator, want[i].separator);
            EXPECT_EQ(items[i].title, want[i].title);
            EXPECT_EQ(items[i].tooltip, want[i].tooltip);
            EXPECT_EQ(items[i].enabled, want[i].enabled);
            EXPECT_EQ(items[i].checkable, want[i].checkable);
            EXPECT_EQ(items[i].checked, want[i].checked);
        }
    }
}

TEST_F(TrayMenuTest, StatusItemIsEnabledExactlyWhileOnline) {
    build();
    struct Step {
        const char* text;
        bool online;
    };
    // Goes offline, online and offline again on one menu, so the item must also lose the enabled
    // state it has gained. The flag decides this, whatever the text says.
    for (Step s : {Step{"● Онлайн: готов к работе", true}, {"○ Офлайн: переподключение...", false},
                   {"● Отдача: отчёт.pdf", true}, {"● Загрузка: фото.jpg", true},
                   {"○ Офлайн: переподключение...", false}}) {
        menu->onStatus(s.text, s.online);
        EXPECT_EQ(item(ids().status).title, s.text);
        EXPECT_EQ(item(ids().status).enabled, s.online) << s.text;
    }
}

TEST_F(TrayMenuTest, FilesCallbackSetsCountCopyLinkAndTooltip) {
    build();
    struct Step {
        int count;
        std::optional<std::string> file;
        const char* title;
        bool copyEnabled;
        const char* tooltip;
    };
    // The steps build on each other, since the tooltip carries over. A new file sets it, a count
    // of 0 resets it, and another count without a file leaves it alone; that is why the last step
    // shows 12 files beside the "no active files" text.
    const Step steps[] = {
        {1, "a.txt", "Управление закачками (1)", true, "Oskelo Share: a.txt (ссылка в буфере)"},
        {3, "b c.zip", "Управление закачками (3)", true, "Oskelo Share: b c.zip (ссылка в буфере)"},
        // A count change without a new file keeps the tooltip while files remain.
        {2, std::nullopt, "Управление закачками (2)", true, "Oskelo Share: b c.zip (ссылка в буфере)"},
        {0, std::nullopt, "Управление закачками (0)", false, "Oskelo Share — онлайн (нет активных файлов)"},
        {12, std::nullopt, "Управление закачками (12)", true, "Oskelo Share — онлайн (нет активных файлов)"},
    };
    for (const Step& s : steps) {
        menu->onFilesChange(s.count, s.file);
        SCOPED_TRACE(s.title);
        EXPECT_EQ(item(ids().manage).title, s.title);
        EXPECT_EQ(item(ids().copyLink).enabled, s.copyEnabled);
        EXPECT_EQ(tray.tooltip(), s.tooltip);
    }
}

TEST_F(TrayMenuTest, FolderChangeShowsInTooltipsAndClicksOpenTheCurrentFolders) {
    build();
    menu->onDirsChange("/new/share", "/new/down");
    EXPECT_EQ(item(ids().watchFolder).tooltip, "/new/share");
    EXPECT_EQ(item(ids().downloadFolder).tooltip, "/new/down");
    {
        // Moves the agent's own answer to the same paths, so that callback and agent agree before
        // the clicks. The lock is the one folders() takes.
        std::lock_guard lk(agent.m);
        agent.dirs = {"/new/share", "/new/down"};
    }
    menu->act(ids().watchFolder);
    menu->act(ids().downloadFolder);
    EXPECT_EQ(desktop.openedDirs(), (std::vector<std::string>{"/new/share", "/new/down"}));
}

TEST_F(TrayMenuTest, EachClickDoesItsAction) {
    struct Case {
        const char* name;
        std::string dashboard, link;
        bool clipboardFails;
        // Ids exist only once a menu is built, so the table names the field of Items and each
        // round looks up the id in its own menu.
        TrayItemId TrayMenu::Items::*item;
        std::vector<std::string> urls, clipboardTexts;
    };
    const Case cases[] = {
        {"status opens the dashboard", "http://127.0.0.1:4321", "", false, &TrayMenu::Items::status,
         {"http://127.0.0.1:4321"}, {}},
        {"status without a dashboard", "", "", false, &TrayMenu::Items::status, {}, {}},
        {"manage opens the dashboard", "http://127.0.0.1:4321", "", false, &TrayMenu::Items::manage,
         {"http://127.0.0.1:4321"}, {}},
        {"manage without a dashboard", "", "", false, &TrayMenu::Items::manage, {}, {}},
        {"copy-link copies the last link", "", "https://share.example/s1?token=t1", false,
         &TrayMenu::Items::copyLink, {}, {"https://share.example/s1?token=t1"}},
        {"copy-link without a link", "", "", false, &TrayMenu::Items::copyLink, {}, {}},
        {"copy-link ignores a clipboard failure", "", "https://share.example/s2?token=t2", true,
         &TrayMenu::Items::copyLink, {}, {"https://share.example/s2?token=t2"}},
        {"site opens the base address", "http://127.0.0.1:4321", "", false, &TrayMenu::Items::site,
         {kSite}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is made anew for each case, so the recorded calls belong to this one click.
        test::FakeTray t;
        test::FakeDesktop d;
        test::FakeClipboard clip;
        StubAgent a;
        a.dashboard = c.dashboard;
        a.link = c.link;
        clip.fails = c.clipboardFails;
        TrayMenu m(t, a, d, &clip, {kSite, "/w", "/d"});
        m.build();
        // True means that the menu goes on; the exit item is the one that returns false.
        EXPECT_TRUE(m.act(m.items().*c.item));
        EXPECT_EQ(d.openedURLs(), c.urls);
        // Compares attempts, not successes: in the failing case the text must still have been
        // offered to the clipboard once, and act() must still return true.
        EXPECT_EQ(clip.attempts(), c.clipboardTexts);
        EXPECT_TRUE(d.openedDirs().empty());
        EXPECT_FALSE(t.quitCalled());
    }
}

TEST_F(TrayMenuTest, AutostartMarkFollowsOnlySuccessfulChanges) {
    build(false);
    menu->act(ids().autostart);
    EXPECT_TRUE(item(ids().autostart).checked);
    menu->act(ids().autostart);
    EXPECT_FALSE(item(ids().autostart).checked);
    // Each click asks for the opposite of the current mark, first on, then off.
    EXPECT_EQ(desktop.autostartRequests(), (std::vector<bool>{true, false}));

    // The value was removed outside the agent while ticked: switching off fails, the mark stays.
    menu->act(ids().autostart);
    // The third click ticked the item again. This has to hold first, or the check after the
    // failing click would prove nothing.
    ASSERT_TRUE(item(ids().autostart).checked);
    desktop.autostartFails = true;
    menu->act(ids().autostart);
    EXPECT_TRUE(item(ids().autostart).checked);
    // The request to switch off was made and failed; the mark did not stay merely because nothing
    // was asked.
    EXPECT_EQ(desktop.autostartRequests().back(), false);
}

TEST_F(TrayMenuTest, ExitMakesTheTrayQuit) {
    build();
    // False is what tells the caller to stop; the quit call on the tray is checked separately.
    EXPECT_FALSE(menu->act(ids().exit));
    EXPECT_TRUE(tray.quitCalled());
}

// Callbacks from many threads at once: each call's changes reach the tray as one unbroken run,
// so the last call's count and tooltip always belong together.
TEST_F(TrayMenuTest, ConcurrentCallbacksNeverInterleave) {
    build();
    // Forgets the changes made by build(), so the log below holds those of the callbacks alone.
    tray.clearChanges();
    constexpr int kThreads = 8, kCalls = 300;
    std::vector<std::thread> threads;
    // Holds the threads back until all have been started, so that their calls really overlap.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kCalls; ++i) {
                // Thread 0 uses 1 to 300, thread 1 uses 301 to 600, and so on up to 2400. With 0
                // the tooltip would be the one for no files, and the run could not be matched by
                // its number.
                const int n = t * kCalls + i + 1;  // unique per call, never 0
                menu->onFilesChange(n, "f" + std::to_string(n));
                menu->onStatus("s" + std::to_string(n), n % 2 == 0);
                menu->onDirsChange("w" + std::to_string(n), "d" + std::to_string(n));
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    const auto log = tray.changes();
    // Seven changes per round: three from the files callback, two from the status and two from the
    // folders, so 8 * 300 * 7 = 16800. A short log stops the test before the look-ahead below
    // could run past its end.
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kThreads * kCalls * 7));
    // No step in the loop header: each branch moves i past the whole run it has checked, so i
    // always stands on the first change of a run.
    for (std::size_t i = 0; i < log.size();) {
        const auto& first = log[i];
        if (first.what == "title" && first.item == ids().manage) {
            // Cuts out the digits between the parentheses; the 2 taken off the length stands for
            // the two parentheses. For a title ending in "(12)" this leaves "12".
            const std::string n = first.value.substr(first.value.find('(') + 1,
                                                     first.value.size() - first.value.find('(') - 2);
            ASSERT_EQ(log[i + 1].item, ids().copyLink) << i;
            ASSERT_EQ(log[i + 2].what, "icon tooltip") << i;
            ASSERT_EQ(log[i + 2].value, "Oskelo Share: f" + n + " (ссылка в буфере)") << i;
            i += 3;
        } else if (first.what == "title" && first.item == ids().status) {
            // Drops the leading "s" and recomputes the flag the thread passed: "s12" must be
            // followed by enabled "1", "s13" by "0".
            const int n = std::stoi(first.value.substr(1));
            ASSERT_EQ(log[i + 1].what, "enabled") << i;
            ASSERT_EQ(log[i + 1].item, ids().status) << i;
            ASSERT_EQ(log[i + 1].value, n % 2 == 0 ? "1" : "0") << i;
            i += 2;
        } else {
            // What is neither a files nor a status run has to start with the share folder's
            // tooltip. A change from another call in the middle of a run would also end up here or
            // fail a check above.
            ASSERT_EQ(first.item, ids().watchFolder) << i;
            ASSERT_EQ(log[i + 1].item, ids().downloadFolder) << i;
            // Without their first letters, "w" and "d", both tooltips must carry the same number,
            // which shows they came from one call.
            ASSERT_EQ(log[i + 1].value.substr(1), first.value.substr(1)) << i;
            i += 2;
        }
    }
    // Which call came last is left to chance, so the final state is checked against itself: the
    // number in the title must be the one in the tooltip.
    const std::string title = item(ids().manage).title;
    const std::string n = title.substr(title.find('(') + 1, title.size() - title.find('(') - 2);
    EXPECT_EQ(tray.tooltip(), "Oskelo Share: f" + n + " (ссылка в буфере)");
    EXPECT_EQ(item(ids().watchFolder).tooltip.substr(1), item(ids().downloadFolder).tooltip.substr(1));
}

// The loop takes one click at a time: while an action runs, clicks are dropped, not queued.
TEST_F(TrayMenuTest, MenuLoopDropsClicksWhileItWorksAndEndsWithExit) {
    // inside reports that the autostart action has begun, and release keeps it from finishing, so
    // the test decides how long the loop is busy.
    std::promise<void> inside;
    std::promise<void> release;
    // A shared future can be copied, so the hook holds its own by value.
    auto released = release.get_future().share();
    // Set before the loop's thread starts. It may run only once, since a second set_value() on the
    // same promise throws; the test therefore clicks autostart a single time.
    desktop.whileSettingAutostart = [&, released] {
        inside.set_value();
        released.wait();
    };
    build();
    // A future from std::async waits in its destructor until runLoop() has returned, so the
    // references captured here outlive the thread.
    auto loop = std::async(std::launch::async, [&] { menu->runLoop(); });

    // A click is taken only while the loop waits for one, so the test has to see it waiting before
    // it delivers any.
    ASSERT_TRUE(test::waitUntil([&] { return tray.menuLoopWaiting(); }, 5s));
    // No file has been announced, so copy-link is still disabled from build().
    EXPECT_FALSE(tray.deliverClick(ids().copyLink)) << "a disabled item takes no click";
    ASSERT_TRUE(tray.deliverClick(ids().autostart));
    // Returns once the action is running; without it, the next clicks might arrive before the loop
    // is busy.
    inside.get_future().wait();
    EXPECT_FALSE(tray.deliverClick(ids().site)) << "a click while the loop works is dropped";
    EXPECT_FALSE(tray.deliverClick(ids().manage));
    release.set_value();

    // The loop waits again only after the action has returned, so the mark can be read now.
    ASSERT_TRUE(test::waitUntil([&] { return tray.menuLoopWaiting(); }, 5s));
    EXPECT_TRUE(item(ids().autostart).checked);
    EXPECT_TRUE(desktop.openedURLs().empty()) << "dropped clicks never act later";

    // The same item whose click was dropped above now works, so the drop came from the busy loop
    // and not from the item.
    ASSERT_TRUE(tray.deliverClick(ids().manage));
    ASSERT_TRUE(test::waitUntil([&] { return tray.menuLoopWaiting(); }, 5s));
    EXPECT_EQ(desktop.openedURLs(), std::vector<std::string>{agent.dashboard});

    ASSERT_TRUE(tray.deliverClick(ids().exit));
    // Bounded, so a loop that misses the exit is reported as a failure here.
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tray.quitCalled());
}

}  // namespace
}  // namespace oskelo
