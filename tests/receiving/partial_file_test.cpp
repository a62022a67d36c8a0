/*
 * Checks how a download is kept on disk: bytes are appended to a file ending in ".part", and
 * complete() renames it to its final name, choosing another if that one was taken meanwhile. A
 * partial file that is discarded, or dropped without completing, disappears. Tests work in a
 * temporary folder of their own, so they can demand that nothing else is left in it. Failures are
 * compared with the system's own text.
 */
#include "receiving/partial_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

#ifdef _WIN32
#include "platform/windows/utf16_windows.h"
#endif

namespace oskelo {
namespace {

namespace fs = std::filesystem;

// The system's own text for a failure; each system words it differently (and Wine otherwise
// than Windows), so on Windows it is the system's message for the error code.
#ifdef _WIN32
std::string fileNotFoundText() { return win::systemErrorText(ERROR_FILE_NOT_FOUND); }
// For a folder path that is really a plain file, Windows reports a missing path where POSIX
// systems say "not a directory".
std::string notAFolderText() { return win::systemErrorText(ERROR_PATH_NOT_FOUND); }
#else
std::string fileNotFoundText() { return "No such file or directory"; }
std::string notAFolderText() { return "Not a directory"; }
#endif

TEST(PartialFile, WritesUnderPartNameThenTakesTheTarget) {
    test::TempDir dir;
    auto f = PartialFile::create(dir.str(), "a.txt");
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(fs::path((*f)->partPath()), dir.path() / "a.txt.part");
    ASSERT_TRUE((*f)->append("hello "));
    ASSERT_TRUE((*f)->append("world"));
    // The final name must stay absent until complete(), so that half a download is not taken for
    // the whole file.
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
    auto saved = (*f)->complete();
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(fs::path(*saved), dir.path() / "a.txt");
    EXPECT_EQ(test::readFile(*saved), "hello world");
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt.part"));
}

TEST(PartialFile, AFileThatAppearedMeanwhileIsNeverReplaced) {
    test::TempDir dir;
    auto f = PartialFile::create(dir.str(), "a.txt");
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append("downloaded"));
    // The name was free at create() and is taken now, so complete() has to choose again: a.txt
    // becomes a_(1).txt.
    std::ofstream(dir.path() / "a.txt") << "the user's own";
    auto saved = (*f)->complete();
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(fs::path(*saved), dir.path() / "a_(1).txt");
    EXPECT_EQ(test::readFile(dir.path() / "a.txt"), "the user's own");
    EXPECT_EQ(test::readFile(*saved), "downloaded");
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt.part"));
}

TEST(PartialFile, TwoAtOnceGetTwoNames) {
    test::TempDir dir;
    auto a = PartialFile::create(dir.str(), "same.bin");
    // same.bin does not exist yet, but the first download's partial file already claims the name.
    auto b = PartialFile::create(dir.str(), "same.bin");
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->partPath(), (*b)->partPath());
    ASSERT_TRUE((*a)->append("A"));
    ASSERT_TRUE((*b)->append("B"));
    // Completed in the opposite order to creation; reading through the returned paths avoids
    // assuming which download got which name.
    auto sb = (*b)->complete();
    auto sa = (*a)->complete();
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(test::readFile(*sa), "A");
    EXPECT_EQ(test::readFile(*sb), "B");
}

TEST(PartialFile, DiscardRemovesThePartialFile) {
    test::TempDir dir;
    {
        auto f = PartialFile::create(dir.str(), "a.txt");
        ASSERT_TRUE(f);
        ASSERT_TRUE((*f)->append("x"));
        (*f)->discard();
        EXPECT_TRUE(fs::is_empty(dir.path()));
        auto g = PartialFile::create(dir.str(), "b.txt");
        ASSERT_TRUE(g);
    }  // dropped without completing: discarded too
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PartialFile, RenameFailureSaysWhyAndSavesNothing) {
    test::TempDir dir;
    auto f = PartialFile::create(dir.str(), "a.txt");
    ASSERT_TRUE(f);
    // The partial file has gone (removed behind the download's back): the rename fails.
    fs::rename((*f)->partPath(), dir.path() / "moved");
    auto saved = (*f)->complete();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, fileNotFoundText());
    // Not even an empty file may remain under the final name after a failed rename.
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
}

TEST(PartialFile, CreateFailureCarriesTheSystemText) {
    test::TempDir dir;
    // Nothing can be created beneath a plain file, whatever rights the test runs with, so the
    // failure is certain.
    std::ofstream(dir.path() / "plain") << "x";
    auto f = PartialFile::create((dir.path() / "plain").string(), "a.txt");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, notAFolderText());
}

}  // namespace
}  // namespace oskelo
