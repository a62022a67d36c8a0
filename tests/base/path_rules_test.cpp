/*
 * Pins down how paths are cleaned, compared, joined and told absolute under Windows and Posix
 * rules. The rules are passed as an argument, so both sets are checked on whatever system runs the
 * tests; the last test alone leaves them out and gets the host's.
 */
#include "base/path_rules.h"

#include <gtest/gtest.h>

namespace oskelo {
namespace {

struct CleanCase {
    const char* in;
    const char* out;
};

// EXPECT_EQ does not stop the test, so one run reports every row that fails, with its input.
void expectTable(PathRules rules, std::initializer_list<CleanCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, rules), c.out) << "input: " << c.in;
}

// Both slashes separate and come out as backslashes. A root stops "..", so "C:\..\a" is "C:\a",
// but "C:" without a slash means the drive's current folder: in "C:a\..\..\b" the first ".."
// cancels "a" and the second has to stay, giving "C:..\b". In "x\..\C:y" dropping "x\.." would
// leave "C:y", which reads as a drive path, so ".\" goes in front.
TEST(PathRules, WindowsClean) {
    expectTable(PathRules::Windows, {
                                        {"", "."},
                                        {".", "."},
                                        {"C:\\Share\\", "C:\\Share"},
                                        {"C:/Share/sub/", "C:\\Share\\sub"},
                                        {"C:\\", "C:\\"},
                                        {"C:/", "C:\\"},
                                        {"C:\\\\", "C:\\"},
                                        {"C:", "C:."},
                                        {"C:\\a\\\\b//c", "C:\\a\\b\\c"},
                                        {"C:\\a\\.\\b\\.", "C:\\a\\b"},
                                        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
                                        {"C:\\..\\a", "C:\\a"},
                                        {"C:\\a\\..", "C:\\"},
                                        {"C:a\\..\\..\\b", "C:..\\b"},
                                        {"a\\..", "."},
                                        {"..\\a", "..\\a"},
                                        {"a/../../b/", "..\\b"},
                                        {"\\a\\..\\..", "\\"},
                                        {"\\\\srv\\share\\x\\..\\y\\", "\\\\srv\\share\\y"},
                                        {"//srv/share", "\\\\srv\\share"},
                                        {"D:\\Загрузки\\Oskelo\\", "D:\\Загрузки\\Oskelo"},
                                        {"c:\\Share", "c:\\Share"},
                                        // a relative path whose first element reads as a drive stays relative
                                        {"x\\..\\C:y", ".\\C:y"},
                                        {"x/../C:\\y", ".\\C:\\y"},
                                        {".\\C:", ".\\C:"},
                                        {"a\\..\\b:", ".\\b:"},
                                    });
}

// Backslash and "C:" are ordinary characters here, so "C:\x" comes back unchanged. In "a/../../b"
// the first ".." removes "a" and the second is kept, since no root stops it; "/../a" has one and
// becomes "/a".
TEST(PathRules, PosixClean) {
    expectTable(PathRules::Posix, {
                                      {"", "."},
                                      {"/", "/"},
                                      {"//", "/"},
                                      {"/home/u/Share/", "/home/u/Share"},
                                      {"/a//b/./c/", "/a/b/c"},
                                      {"/a/b/../c", "/a/c"},
                                      {"/../a", "/a"},
                                      {"/a/..", "/"},
                                      {"a/..", "."},
                                      {"../a/./", "../a"},
                                      {"a/../../b", "../b"},
                                      {"C:\\x", "C:\\x"},
                                      {"a\\b/", "a\\b"},
                                  });
}

// Cleaning makes "D:/Down/./x/.." equal to "D:\Down", but case still counts, even in a drive
// letter under Windows rules.
TEST(PathRules, SameFolderComparesCleanedTextWithCase) {
    EXPECT_TRUE(samePath("D:\\Down", "D:\\Down\\", PathRules::Windows));
    EXPECT_TRUE(samePath("D:/Down/./x/..", "D:\\Down", PathRules::Windows));
    EXPECT_FALSE(samePath("D:\\Down", "d:\\down", PathRules::Windows));
    EXPECT_TRUE(samePath("/srv/down", "/srv//down/", PathRules::Posix));
    EXPECT_FALSE(samePath("/srv/down", "/srv/Down", PathRules::Posix));
}

// Under Windows rules "C:share" depends on the drive's current folder and "\Share" on the current
// drive, so neither is absolute; a drive with a root, or a host and share, is.
TEST(PathRules, AbsolutePathsNeedNoCurrentFolder) {
    struct Case {
        const char* path;
        PathRules rules;
        bool absolute;
    } cases[] = {
        {"C:\\Share", PathRules::Windows, true},   {"c:/share", PathRules::Windows, true},
        {"\\\\host\\share", PathRules::Windows, true}, {"C:share", PathRules::Windows, false},
        {"\\Share", PathRules::Windows, false},     {"Share\\x", PathRules::Windows, false},
        {"", PathRules::Windows, false},            {"/srv/share", PathRules::Posix, true},
        {"srv/share", PathRules::Posix, false},     {"C:\\Share", PathRules::Posix, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path, c.rules), c.absolute) << c.path;
}

// A separator at the folder's end is not doubled. An empty folder gives "a.txt", not "/a.txt",
// which would move the file to the root.
TEST(PathRules, JoinCleansTheResult) {
    EXPECT_EQ(joinPath("C:\\Share\\", "a.txt", PathRules::Windows), "C:\\Share\\a.txt");
    EXPECT_EQ(joinPath("C:/Share", "a.txt", PathRules::Windows), "C:\\Share\\a.txt");
    EXPECT_EQ(joinPath("C:\\", "a.txt", PathRules::Windows), "C:\\a.txt");
    EXPECT_EQ(joinPath("/srv/share/", "a.txt", PathRules::Posix), "/srv/share/a.txt");
    EXPECT_EQ(joinPath("./share", "a.txt", PathRules::Posix), "share/a.txt");
    EXPECT_EQ(joinPath("", "a.txt", PathRules::Posix), "a.txt");
    EXPECT_EQ(joinPath("/", "a.txt", PathRules::Posix), "/a.txt");
}

// Calls without rules must follow the system the test was built for.
TEST(PathRules, HostRulesAreDefault) {
#ifdef _WIN32
    EXPECT_EQ(cleanPath("C:/a/"), "C:\\a");
#else
    EXPECT_EQ(cleanPath("/a//b/"), "/a/b");
    EXPECT_EQ(pathSeparator(), '/');
#endif
}

}  // namespace
}  // namespace oskelo
