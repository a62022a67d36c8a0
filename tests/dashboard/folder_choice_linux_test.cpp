// The watch folder's check: a folder the agent can list, whether or not it may write there.
#include "dashboard/folder_choice.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace oskelo::dashboard {
namespace {

namespace fs = std::filesystem;

// Runs `f` on a thread of its own whose file accesses are checked as those of the user nobody:
// a file-system user id other than 0 takes root's exemptions from permissions away, for that
// thread only. Without root the thread keeps the caller's (already limited) rights.
template <class F>
void asAnotherUser(F f) {
    std::thread t([&] {
        if (geteuid() == 0) {
            syscall(SYS_setfsuid, 65534);
            ASSERT_EQ(syscall(SYS_setfsuid, -1), 65534) << "the thread's file-system user did not change";
        }
        f();
    });
    t.join();
}

TEST(CheckReadableFolder, AFolderThatCannotBeListedIsRefusedInRussian) {
    test::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path closed = tmp.path() / "closed";
    fs::create_directories(closed);
    test::writeFile(closed / "a.txt", "x");
    // Entries may be reached, but the listing may not be read.
    fs::permissions(closed, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path open = tmp.path() / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    asAnotherUser([&] {
        auto refused = checkReadableFolder(closed.string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text,
                  "эту папку нельзя прочитать: " + closed.string() + " (Permission denied)");
        // A folder that can be listed passes, though it takes no files from this user.
        EXPECT_TRUE(checkReadableFolder(open.string())) << "listable";
        EXPECT_FALSE(checkWritableFolder(open.string())) << "not writable";
    });
    // For the agent's own user both folders can be listed.
    if (geteuid() == 0) {
        EXPECT_TRUE(checkReadableFolder(closed.string()));
    }
}

TEST(CheckReadableFolder, AMissingFolderIsMadeAndARelativeOneRefused) {
    test::TempDir tmp;
    const fs::path missing = tmp.path() / "new" / "share";
    EXPECT_TRUE(checkReadableFolder(missing.string()));
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_TRUE(fs::is_empty(missing)) << "nothing is written";
    auto relative = checkReadableFolder("relative/share");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text, "укажите полный путь к папке");
    const fs::path file = tmp.path() / "plain.txt";
    test::writeFile(file, "x");
    auto notAFolder = checkReadableFolder(file.string());
    ASSERT_FALSE(notAFolder);
    EXPECT_EQ(notAFolder.error().text, "не удалось создать папку: " + file.string());
}

}  // namespace
}  // namespace oskelo::dashboard
