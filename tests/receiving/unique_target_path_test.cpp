/*
 * Checks how a name given by a sender is turned into a path inside one folder, and which other
 * name is taken when that one is in use. The fixture's tests put files into a fresh temporary
 * folder, ask for a target and compare it with a path built by the same joinPath. Asking reserves
 * nothing, so a name counts as taken only once a file is there, and the order of touch and pick
 * matters. The last tests call the two string rules directly; these take no folder, so the Windows
 * cases run on every host.
 */
#include "receiving/unique_target_path.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_rules.h"
#include "base/utf8_path.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

class UniqueTargetPath : public ::testing::Test {
protected:
    // Creates a one-byte file under exactly this name, with no reduction or cleaning, and closes
    // it at once.
    void touch(const std::string& name) { std::ofstream(dir.path() / name) << "x"; }
    std::string in(const std::string& name) { return joinPath(dir.str(), name); }
    std::string pick(const std::string& name) { return uniqueTargetPath(dir.str(), name); }
    test::TempDir dir;
};

TEST_F(UniqueTargetPath, FreeNameIsUsedAsIs) {
    EXPECT_EQ(pick("report.pdf"), in("report.pdf"));
    EXPECT_EQ(pick("отчёт.pdf"), in("отчёт.pdf"));
}

TEST_F(UniqueTargetPath, TakenNamesAreNumbered) {
    touch("report.pdf");
    EXPECT_EQ(pick("report.pdf"), in("report_(1).pdf"));
    touch("report_(1).pdf");
    EXPECT_EQ(pick("report.pdf"), in("report_(2).pdf"));

    // The number goes before the last dot: "archive.tar" + "_(1)" + ".gz". In ".hidden" the last
    // dot is the first character, so nothing is left in front of the number, and "notes" has no
    // dot, so it goes at the end.
    struct { const char* name; const char* next; } cases[] = {
        {"archive.tar.gz", "archive.tar_(1).gz"},
        {".hidden", "_(1).hidden"},
        {"notes", "notes_(1)"},
#ifndef _WIN32
        {"file.", "file_(1)."},  // Windows names end in neither a dot nor a space
#endif
    };
    for (auto& c : cases) {
        touch(c.name);
        EXPECT_EQ(pick(c.name), in(c.next)) << c.name;
    }
}

TEST_F(UniqueTargetPath, NamesWithoutAFileNameBecomeDownloadedFile) {
    // None of these leaves a file name once separators, drive and share are taken away. They share
    // one expected result because pick creates no file between the rounds.
    for (const char* name : {"", ".", "/", "\\", "C:", "c:\\", "\\\\server\\share"})
        EXPECT_EQ(pick(name), in("downloaded_file")) << name;
    touch("downloaded_file");
    EXPECT_EQ(pick(""), in("downloaded_file_(1)"));
}

TEST_F(UniqueTargetPath, OnlyTheLastElementOfTheNameCounts) {
    // The reduction treats both slashes and a drive prefix alike on every host. The literal with
    // \x7f is split because the "c" after it is a hex digit and would be read as part of the
    // escape.
    struct { const char* name; const char* saved; } cases[] = {
        {"a/b\\c.txt", "c.txt"},
        {"../x", "x"},
        {"..\\..\\evil.exe", "evil.exe"},
        {"/etc/passwd", "passwd"},
        {"C:\\Windows\\evil.dll", "evil.dll"},
        {"C:evil", "evil"},
        {"\\\\server\\share\\f.txt", "f.txt"},
        {"//server/share/dir/f.txt", "f.txt"},
        {"dir/sub/", "sub"},
        {"a\nb\x7f" "c.txt", "a_b_c.txt"},
    };
    for (auto& c : cases) EXPECT_EQ(pick(c.name), in(c.saved)) << c.name;
    // The length is given because the string would otherwise end at the NUL and the test would see
    // just "a".
    EXPECT_EQ(pick(std::string("a\0b", 3)), in("a_b"));
}

#ifdef _WIN32
constexpr const char* kTwoPointsSaved = "._";  // a final dot becomes "_"
#else
// The name splits at its last dot into "." and ".", and the number goes between them: "." + "_(1)"
// + ".".
constexpr const char* kTwoPointsSaved = "._(1).";
#endif

TEST_F(UniqueTargetPath, TwoPointsNeverNameTheParent) {
    std::string got = pick("..");
    EXPECT_EQ(got, in(kTwoPointsSaved));
    EXPECT_EQ(fs::path(got).parent_path(), dir.path());
}

TEST_F(UniqueTargetPath, TwoPointsStayInsideAMissingFolder) {
    // The folder's parent does not exist either, so only the lexical rule keeps ".." inside.
    std::string missing = joinPath(dir.str(), "a/b/c");
    EXPECT_EQ(uniqueTargetPath(missing, ".."), joinPath(missing, kTwoPointsSaved));
}

// The chosen name is the one the file gets on disk: Windows would drop a final dot or space.
TEST_F(UniqueTargetPath, TheChosenNameIsTheNameOnDisk) {
    struct { const char* name; const char* windows; } cases[] = {
        {"notes.", "notes_"}, {"a b ", "a b_"}, {"x.part.", "x.part_"}, {"two..", "two._"}, {"mix. ", "mix._"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = pick(c.name);
        EXPECT_EQ(got, in(kHostPathRules == PathRules::Windows ? c.windows : c.name));
        std::ofstream(pathFromUtf8(got)) << "x";
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(pathToUtf8(e.path().filename()));
        // Reads the name back from the folder, so a character dropped by the system would show.
        // One entry is expected, hence the removal at the end of each round.
        EXPECT_EQ(names, std::vector<std::string>{pathToUtf8(pathFromUtf8(got).filename())});
        fs::remove_all(pathFromUtf8(got));
    }
}

// "x.bin" itself is free here, but its partial name is in use, as during another download. A name
// is usable only if both are free.
TEST_F(UniqueTargetPath, APartialFileTakesItsName) {
    touch("x.bin.part");
    EXPECT_EQ(pick("x.bin"), in("x_(1).bin"));
}

TEST_F(UniqueTargetPath, APartialFileNameIsNeverTheTarget) {
    // The suffix is matched in any case and gets one "_" appended. Names that merely contain it,
    // such as "notes.parts", stay as they are.
    struct { const char* name; const char* saved; } cases[] = {
        {"notes.part", "notes.part_"}, {"NOTES.PART", "NOTES.PART_"}, {"dir/x.Part", "x.Part_"},
        {".part", ".part_"}, {"notes.part_", "notes.part_"}, {"notes.parts", "notes.parts"},
    };
    for (auto& c : cases) EXPECT_EQ(pick(c.name), in(c.saved)) << c.name;
    touch("notes.part_");
    // The underscore comes first and the number second: "notes.part_" splits into "notes" and
    // ".part_".
    EXPECT_EQ(pick("notes.part"), in("notes_(1).part_"));
}

// A check that follows links would report "x.bin" as missing, and writing to it could then create
// the link's target elsewhere.
TEST_F(UniqueTargetPath, ADanglingLinkTakesItsName) {
    if (!test::makeSymlink(dir.path() / "nowhere", dir.path() / "x.bin"))
        GTEST_SKIP() << "this system makes no symbolic links here";
    EXPECT_EQ(pick("x.bin"), in("x_(1).bin"));
}

TEST_F(UniqueTargetPath, AfterAllNumbersComesTheUnixTime) {
    touch("x.bin");
    // Together with "x.bin" this uses up all the numbers tried, 1 to 9999.
    for (int n = 1; n <= 9999; ++n) touch("x_(" + std::to_string(n) + ").bin");
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    std::string got = pick("x.bin");
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    bool matches = false;
    // The clock may pass into the next second during the call, so each second from before to after
    // is accepted as the prefix.
    for (auto s = before; s <= after; ++s) matches |= got == in(std::to_string(s) + "_x.bin");
    EXPECT_TRUE(matches) << got;
}

TEST(LastNameElement, WindowsReduction) {
    // A drive or share is removed first, and a bare root gives "\". In "1:x" the digit is no drive
    // letter, so the name stays whole.
    struct { const char* in; const char* out; } cases[] = {
        {"", "."}, {"/", "\\"}, {"\\\\", "\\"}, {"C:", "\\"}, {"C:\\", "\\"},
        {"\\\\host\\share", "\\"}, {"\\\\host\\share\\", "\\"}, {"\\\\host\\share\\a", "a"},
        {"a/b\\c.txt", "c.txt"}, {"C:evil", "evil"}, {"..", ".."}, {"x/..", ".."},
        {"name", "name"}, {"1:x", "1:x"},
    };
    for (auto& c : cases) EXPECT_EQ(lastNameElement(c.in), c.out) << c.in;
}

TEST(SafeFileName, WindowsRulesAvoidDevicesAndStreams) {
    // A device name counts up to the first dot, with spaces before it ignored. The last character
    // is replaced first: "CON." becomes "CON_", no longer a device, while "nul. " becomes "nul._",
    // still one, and so "_nul._".
    struct { const char* in; const char* out; } cases[] = {
        {"CON", "_CON"}, {"nul.txt", "_nul.txt"}, {"Com1", "_Com1"}, {"lpt9.log", "_lpt9.log"},
        {"AUX .txt", "_AUX .txt"}, {"COM\xC2\xB9", "_COM\xC2\xB9"},
        {"COM10", "COM10"}, {"CONSOLE", "CONSOLE"}, {"icon", "icon"},
        {"a:b", "a_b"}, {"what?.txt", "what_.txt"}, {"x<y>|\"*", "x_y____"},
        {"tab\there", "tab_here"},
        // a final dot or space: only the last character is replaced, which is enough to keep it
        {"notes.", "notes_"}, {"a b ", "a b_"}, {"a..", "a._"}, {"x .", "x _"}, {" ", "_"},
        {"..", "._"}, {".", "."}, {"a.b", "a.b"}, {"CON.", "CON_"}, {"nul. ", "_nul._"},
    };
    for (auto& c : cases) {
        const std::string safe = safeFileName(c.in, PathRules::Windows);
        EXPECT_EQ(safe, c.out) << c.in;
        // Applying the rule to its own result must change nothing, so a name that is cleaned twice
        // does not collect underscores.
        EXPECT_EQ(safeFileName(safe, PathRules::Windows), safe) << c.in;
    }
}

TEST(SafeFileName, PosixRulesOnlyReplaceControlCharacters) {
    EXPECT_EQ(safeFileName("CON", PathRules::Posix), "CON");
    EXPECT_EQ(safeFileName("a:b?.txt", PathRules::Posix), "a:b?.txt");
    EXPECT_EQ(safeFileName("a\rb", PathRules::Posix), "a_b");
    EXPECT_EQ(safeFileName("notes.", PathRules::Posix), "notes.");
    EXPECT_EQ(safeFileName("a b ", PathRules::Posix), "a b ");
}

}  // namespace
}  // namespace oskelo
