/*
 * Checks how the agent's two folders, the shared one and the one for downloads, are stored in
 * config.json and settled at startup. The first tests pin the exact bytes written and which texts
 * decode; the LoadOrInit tests then run the whole startup path against a temp folder and a fake
 * desktop that supplies the folder picker's answers. The rule running through them is that the
 * download folder must never be the watch folder, whatever the spelling. The rest covers the
 * helpers around it: leftover partial files, nested folder creation and non-ASCII names.
 */
#include "core/config.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/utf8_path.h"
#include "core/folder_files.h"
#include "core/startup.h"
#include "fakes/fake_desktop.h"
#include "support/test_support.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

// The modes a new file and a new folder get with umask 022. Windows reports only whether a file is
// read-only: a writable file or folder shows every mode bit its kind can have.
#ifdef _WIN32
constexpr fs::perms kNewFileMode = static_cast<fs::perms>(0666);
constexpr fs::perms kNewFolderMode = static_cast<fs::perms>(0777);
#else
constexpr fs::perms kNewFileMode = static_cast<fs::perms>(0644);
constexpr fs::perms kNewFolderMode = static_cast<fs::perms>(0755);
#endif

// `text` as a JSON string literal (Windows paths hold backslashes).
std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Only the backslash and the quote are escaped, so C:\a becomes "C:\\a". That covers the
        // temp paths used here; a control character would pass through raw and make the JSON
        // invalid.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

TEST(Config, EncodesExactBytes) {
    EXPECT_EQ(encodeConfig({"C:\\Share", "D:\\Загрузки"}),
              "{\n  \"watch_dir\": \"C:\\\\Share\",\n  \"download_dir\": \"D:\\\\Загрузки\"\n}");
    EXPECT_EQ(encodeConfig({"/a<b>&\"q\"", ""}),
              "{\n  \"watch_dir\": \"/a\\u003cb\\u003e\\u0026\\\"q\\\"\",\n  \"download_dir\": \"\"\n}");
}

TEST(Config, SaveReplacesWholeFileWith0644) {
    test::TempDir t;
    auto path = t.path() / "config.json";
    ::umask(022);
    test::writeFile(path, std::string(500, 'x'));
    // With the file gone, the first save has to create it, so the mode checked below is that of a
    // new file.
    fs::remove(path);
    saveConfig(path.string(), "/w", "/d");
    EXPECT_EQ(test::readFile(path), "{\n  \"watch_dir\": \"/w\",\n  \"download_dir\": \"/d\"\n}");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, kNewFileMode);

    // This time the long file stays in place. The new text is far shorter than 500 bytes, so
    // writing over it without truncation would leave trailing x characters and fail the
    // comparison.
    test::writeFile(path, std::string(500, 'x'));
    saveConfig(path.string(), "/w2", "/d2");
    EXPECT_EQ(test::readFile(path), "{\n  \"watch_dir\": \"/w2\",\n  \"download_dir\": \"/d2\"\n}");
}

TEST(Config, SaveIntoMissingFolderIsIgnored) {
    test::TempDir t;
    // The save cannot open its file because the parent is missing. It must neither throw nor
    // create that parent.
    saveConfig((t.path() / "no" / "config.json").string(), "/w", "/d");
    EXPECT_FALSE(fs::exists(t.path() / "no"));
}

TEST(Config, DecodeTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* watch;
        const char* download;
    };
    // Keys match in any letter case, unknown keys are skipped, and a missing or null folder
    // decodes as empty text. A folder of the wrong type, a top level that is not an object, or
    // text after the closing brace rejects the whole input.
    const Case cases[] = {
        {R"({"watch_dir":"/w","download_dir":"/d"})", true, "/w", "/d"},
        {"{\n  \"watch_dir\": \"/w\",\n  \"download_dir\": \"/d\"\n}", true, "/w", "/d"},
        {R"({"Watch_Dir":"/w","DOWNLOAD_DIR":"/d","extra":[1,2]})", true, "/w", "/d"},
        {R"({"watch_dir":"/w"})", true, "/w", ""},
        {R"({"watch_dir":null,"download_dir":"/d"})", true, "", "/d"},
        {R"({"watch_dir":"\u003c\\"})", true, "<\\", ""},
        {R"({"watch_dir":5,"download_dir":"/d"})", false, "", ""},
        {R"({"watch_dir":"/w","download_dir":true})", false, "", ""},
        {R"(["/w","/d"])", false, "", ""},
        {R"("text")", false, "", ""},
        {"not json", false, "", ""},
        {"", false, "", ""},
        {R"({"watch_dir":"/w"} trailing)", false, "", ""},
    };
    for (const auto& c : cases) {
        auto cfg = decodeConfig(c.text);
        ASSERT_EQ(cfg.has_value(), c.ok) << c.text;
        if (!cfg) continue;
        EXPECT_EQ(cfg->WatchDir, c.watch) << c.text;
        EXPECT_EQ(cfg->DownloadDir, c.download) << c.text;
    }
}

// Gives each test its own temp folder and fake desktop. The three paths are built from t, so t has
// to stay declared before them.
class LoadOrInit : public ::testing::Test {
protected:
    test::TempDir t;
    test::FakeDesktop desktop;
    std::string configPath = (t.path() / "config.json").string();
    std::string defShare = (t.path() / "ShareOskelo").string();
    std::string defDown = (t.path() / "DownloadsOskelo").string();

    SettledFolders load() { return loadOrInitConfig(desktop, configPath, defShare, defDown); }
    std::string expectedFile(const std::string& w, const std::string& d) { return encodeConfig({w, d}); }
};

TEST_F(LoadOrInit, ValidConfigIsUsedWithoutPromptAndFoldersAreCreated) {
    std::string w = (t.path() / "mine" / "share").string(), d = (t.path() / "down").string();
    std::string original = R"({"watch_dir":)" + jsonQuoted(w) + R"(,"download_dir":)" + jsonQuoted(d) + R"(,"x":1})";
    test::writeFile(configPath, original);
    auto r = load();
    EXPECT_FALSE(r.firstRun);
    EXPECT_EQ(r.watchDir, w);
    EXPECT_EQ(r.downloadDir, d);
    EXPECT_TRUE(desktop.prompts().empty());
    // The extra key "x" and the hand-made layout would be lost if the file were encoded again, so
    // equal bytes prove that nothing was written.
    EXPECT_EQ(test::readFile(configPath), original) << "a valid file is not rewritten";
    EXPECT_TRUE(fs::is_directory(w));
    EXPECT_TRUE(fs::is_directory(d));
}

TEST_F(LoadOrInit, DownloadFolderEqualToWatchFolderIsReplacedAndSaved) {
    std::string w = (t.path() / "w").string();
    // The first two values spell the watch folder differently, and the third names no folder. Each
    // must give way to the default download folder, and the corrected pair is written back without
    // counting as a first run.
    for (const std::string& d : {w + "/", w + "/./", std::string()}) {
        test::writeFile(configPath, expectedFile(w, d));
        auto r = load();
        EXPECT_FALSE(r.firstRun);
        EXPECT_EQ(r.watchDir, w);
        EXPECT_EQ(r.downloadDir, defDown) << "download_dir was " << d;
        EXPECT_EQ(test::readFile(configPath), expectedFile(w, defDown));
    }
    EXPECT_TRUE(desktop.prompts().empty());
}

TEST_F(LoadOrInit, NoUsableConfigIsAFirstRunWithPrompt) {
    // No picker answer is queued, so each load prompts and then falls back to the default share.
    // The file is removed after each round because the load has just saved a valid one.
    for (const char* content : {"", "{}", R"({"watch_dir":""})", R"({"watch_dir":7})", "garbage"}) {
        test::writeFile(configPath, content);
        auto r = load();
        EXPECT_TRUE(r.firstRun) << content;
        EXPECT_EQ(r.watchDir, defShare) << content;
        EXPECT_EQ(r.downloadDir, defDown) << content;
        EXPECT_EQ(test::readFile(configPath), expectedFile(defShare, defDown));
        fs::remove(configPath);
    }
    auto r = load();  // no file at all
    EXPECT_TRUE(r.firstRun);
    // Five unusable contents and one missing file make six loads, with one prompt for each.
    EXPECT_EQ(desktop.prompts().size(), 6u);
    EXPECT_EQ(desktop.prompts().front(), kFirstRunPickerPrompt);
    EXPECT_TRUE(fs::is_directory(defShare));
    EXPECT_TRUE(fs::is_directory(defDown));
}

TEST_F(LoadOrInit, ChosenFolderBecomesWatchFolder) {
    std::string chosen = (t.path() / "picked").string();
    desktop.queuePickerAnswer(chosen);
    auto r = load();
    EXPECT_TRUE(r.firstRun);
    EXPECT_EQ(r.watchDir, chosen);
    EXPECT_EQ(r.downloadDir, defDown);
    EXPECT_EQ(test::readFile(configPath), expectedFile(chosen, defDown));
    EXPECT_TRUE(fs::is_directory(chosen));
}

TEST_F(LoadOrInit, ChoosingTheDefaultDownloadFolderMovesDownloadsBesideIt) {
    // The trailing slash must survive in the settings and the saved file, yet the comparison must
    // still recognise the default download folder and pick the alternate.
    desktop.queuePickerAnswer(defDown + "/");
    auto r = load();
    std::string alternate = (t.path() / kAlternateDownloadDirName).string();
    EXPECT_EQ(r.watchDir, defDown + "/");
    EXPECT_EQ(r.downloadDir, alternate);
    EXPECT_EQ(test::readFile(configPath), expectedFile(defDown + "/", alternate));
    EXPECT_TRUE(fs::is_directory(alternate));

    // A saved file naming the default download folder as watch folder keeps the rule too.
    test::writeFile(configPath, expectedFile(defDown, defDown));
    r = load();
    EXPECT_EQ(r.downloadDir, alternate);
    EXPECT_EQ(test::readFile(configPath), expectedFile(defDown, alternate));
}

TEST(DownloadDirFor, AlternateLiesInTheWatchFoldersParent) {
    EXPECT_EQ(downloadDirFor("/x/ShareOskelo", "/x/DownloadsOskelo"), "/x/DownloadsOskelo");
#ifdef _WIN32
    // Joined by the host's path rules: Windows writes its own separator.
    const std::string parent = "\\x\\";
#else
    const std::string parent = "/x/";
#endif
    EXPECT_EQ(downloadDirFor("/x/DownloadsOskelo/", "/x/DownloadsOskelo"), parent + kAlternateDownloadDirName);
    // A bare relative name has no parent folder, so the alternate comes back as a bare name too.
    // The leading ./ must not hide that both texts name the same folder.
    EXPECT_EQ(downloadDirFor("DownloadsOskelo", "./DownloadsOskelo"), kAlternateDownloadDirName);
}

TEST(CleanupPartFiles, RemovesOnlyPartFilesAtTopLevel) {
    test::TempDir a, b;
    // The ending is matched in any letter case and must come last: .part on its own counts, while
    // part without a dot and x.part.txt do not.
    for (const char* f : {"a.PART", "b.part", "keep.txt", "x.part.txt", "part", ".part"})
        test::writeFile(a.path() / f, "data");
    // A folder with the ending must survive, and the file in sub shows that the cleanup does not
    // descend.
    fs::create_directory(a.path() / "c.part");
    fs::create_directory(a.path() / "sub");
    test::writeFile(a.path() / "sub" / "d.part", "data");
    test::writeFile(b.path() / "z.Part", "data");
    // Where the host does not let the test create a link, only the link's own check is skipped.
    const bool linked = test::makeSymlink(a.path() / "keep.txt", b.path() / "link.part");

    // The empty text and the missing folder come first, so the test also shows that neither stops
    // the cleanup of the folders after them.
    cleanupPartFiles({"", (a.path() / "missing").string(), a.str(), b.str()});

    for (const char* gone : {"a.PART", "b.part", ".part"}) EXPECT_FALSE(fs::exists(a.path() / gone)) << gone;
    for (const char* kept : {"keep.txt", "x.part.txt", "part", "c.part", "sub/d.part"})
        EXPECT_TRUE(fs::exists(a.path() / kept)) << kept;
    EXPECT_FALSE(fs::exists(b.path() / "z.Part"));
    if (linked) {
        EXPECT_FALSE(fs::is_symlink(b.path() / "link.part")) << "the link is removed, not its target";
    }
    EXPECT_TRUE(fs::exists(a.path() / "keep.txt"));
}

TEST(CreateFolderWithParents, CreatesNestedFoldersWith0755) {
    test::TempDir t;
    ::umask(022);
    auto nested = t.path() / "a" / "b" / "c";
    EXPECT_TRUE(createFolderWithParents(nested.string()));
    EXPECT_TRUE(fs::is_directory(nested));
    // The mode is read from the topmost created folder, because the parents must get the same mode
    // as a folder made directly.
    EXPECT_EQ(fs::status(t.path() / "a").permissions() & fs::perms::all, kNewFolderMode);
    EXPECT_TRUE(createFolderWithParents(nested.string()));
    test::writeFile(t.path() / "file", "x");
    // A regular file stands where the parent folder should be, so the call has to report failure.
    EXPECT_FALSE(createFolderWithParents((t.path() / "file" / "sub").string()));
}

// Texts are UTF-8 on every system: an agent placed under Cyrillic names finds its folders, its
// config.json and its partial files under those very names.
TEST(CyrillicNames, FoldersConfigAndPartialFilesKeepTheirNames) {
    test::TempDir t;
    const std::string root = pathToUtf8(t.path()) + "/Пользователи/Иван/agent";
    test::FakeDesktop desktop;
    desktop.exePath = root + "/oskelo-agent.exe";
    EXPECT_EQ(getExeDir(desktop), root);

    ASSERT_TRUE(createFolderWithParents(root));
    EXPECT_TRUE(fs::is_directory(pathFromUtf8(root)));
    const std::string watch = root + "/Общие", down = root + "/Загрузки";
    saveConfig(root + "/config.json", watch, down);
    EXPECT_TRUE(fs::is_regular_file(pathFromUtf8(root + "/config.json")));
    auto r = loadOrInitConfig(desktop, root + "/config.json", root + "/ShareOskelo", root + "/DownloadsOskelo");
    EXPECT_FALSE(r.firstRun);
    EXPECT_EQ(r.watchDir, watch);
    EXPECT_EQ(r.downloadDir, down);
    EXPECT_TRUE(fs::is_directory(pathFromUtf8(watch)));
    EXPECT_TRUE(fs::is_directory(pathFromUtf8(down)));

    test::writeFile(pathFromUtf8(down + "/отчёт.pdf.part"), "x");
    test::writeFile(pathFromUtf8(down + "/отчёт.pdf"), "x");
    cleanupPartFiles({down});
    EXPECT_FALSE(fs::exists(pathFromUtf8(down + "/отчёт.pdf.part")));
    EXPECT_TRUE(fs::exists(pathFromUtf8(down + "/отчёт.pdf")));
}

}  // namespace
}  // namespace oskelo
