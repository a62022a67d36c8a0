// The loopback HTTP API of the dashboard, driven over real HTTP against an in-process agent.
#include <httplib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/windows/utf16_windows.h"
#else
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#endif

#include "base/utf8_path.h"
#include "core/agent.h"
#include "core/folder_files.h"
#include "core/signal_message.h"
#include "dashboard/favicon.h"
#include "dashboard/page.h"
#include "fakes/fake_desktop.h"
#include "platform/host_facilities.h"
#include "receiving/download_worker.h"
#include "sharing/shared_file.h"
#include "support/raw_tcp_connection.h"
#include "support/test_support.h"
#include "support/ws_test_server.h"

namespace oskelo {
namespace {

namespace fs = std::filesystem;

// The end of a state reply before any status report.
const std::string kNotYetConnected = ",\"online\":false,\"status_text\":\"○ Подключение к серверу...\"}";

// Text as it stands between the quotes of a JSON string (Windows paths hold backslashes).
std::string inJson(const std::string& text) {
    // Serializing adds the surrounding quotes and the escapes; the cut drops the first and last
    // character. C:\t serializes to "C:\\t", seven characters with its quotes, and the middle five
    // remain, both backslashes included.
    const std::string quoted = boost::json::serialize(boost::json::string(text));
    return quoted.substr(1, quoted.size() - 2);
}

// Gives each test an agent of its own with its own folders, fake desktop and port, and an HTTP
// client already pointed at it. Tests act through HTTP and then check the reply, the files on
// disk, the fake desktop or the agent's own objects.
class DashboardApi : public ::testing::Test {
protected:
    void SetUp() override {
        // This only builds the path. Tests that place files here themselves create the folder
        // first, and watchEntries() and emptyState() work without it.
        watch = (tmp.path() / "share").string();
        downloads = (tmp.path() / "downloads").string();
        fs::create_directories(downloads);
        desktop = std::make_shared<test::FakeDesktop>();
        Platform p;
        // The two members set here are the parts of the platform the tests control: the desktop
        // records prompts and opened folders, and ws stays null unless a derived fixture filled it
        // before calling this SetUp().
        p.desktop = desktop;
        p.ws = ws;
        AgentSettings s;
        s.baseURL = "https://share.oskelo.ru";
        s.wsURL = wsURL;
        s.configPath = (tmp.path() / "config.json").string();
        s.watchDir = watch;
        s.downloadDir = downloads;
        agent = std::make_unique<Agent>(s, p);
        url = agent->startLocalDashboard();
        // A search with rfind from position 0 can match only at the start, so this is a prefix
        // check. A fatal failure here ends SetUp() and keeps the test body from running with no
        // port or client.
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        // httplib's 5 s defaults are too short for a loaded machine (Wine on two cores can take
        // longer to store a large upload); what the tests check is what arrives, not how fast.
        client->set_read_timeout(60, 0);
        client->set_write_timeout(60, 0);
    }

    // Puts a record straight into the registry without writing any file, so tests about listing,
    // links or QR codes need nothing on disk. The size 3 fits the "abc" that the delete test
    // writes. The returned pointer lets a test look into the record later.
    std::shared_ptr<SharedFile> addSharedFile(const std::string& name, const std::string& token) {
        auto f = std::make_shared<SharedFile>();
        f->Path = watch + "/" + name;
        f->Name = name;
        f->Size = 3;
        f->Slug = "s";
        f->Token = token;
        f->Link = "https://share.oskelo.ru/s/?token=" + token;
        f->AddedAt = std::chrono::system_clock::now();
        agent->registry().adopt(f);
        return f;
    }

    // The result is false when no reply came at all, so callers test it before they read the
    // status or the body.
    httplib::Result postJson(const std::string& path, const std::string& body) {
        return client->Post(path.c_str(), body, "application/json");
    }

    // The whole state reply while nothing is shared or downloaded and no status was reported.
    std::string emptyState() const {
        // Spells out the reply byte for byte, key order included; expectJson() adds the closing
        // line feed. The paths pass through inJson() because the raw text of a Windows path would
        // not match the escaped reply.
        return "{\"watch_dir\":\"" + inJson(watch) + "\",\"download_dir\":\"" + inJson(downloads) +
               "\",\"files\":[],\"downloads\":[]" + kNotYetConnected;
    }

    // Lists the names in the watch folder, sorted because a directory iterator gives no fixed
    // order. The sort goes by bytes, so "report.pdf" comes before "report_(1).pdf": a dot is a
    // smaller byte than an underscore. Expected lists in the tests have to follow that order.
    std::vector<std::string> watchEntries() const {
        std::vector<std::string> names;
        // A missing folder counts as an empty one here; the iterator below would throw on it.
        if (!fs::exists(watch)) return names;
        for (const auto& e : fs::directory_iterator(watch)) names.push_back(pathToUtf8(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    // The signaling server that download workers dial, and their WebSocket client; none by default.
    std::string wsURL = "ws://127.0.0.1:1/ws";
    std::shared_ptr<WebSocketClient> ws;
    // Declared before the agent and therefore destroyed after it: the agent is gone by the time
    // its folders are removed. Keep this order when adding members.
    test::TempDir tmp;
    std::string watch, downloads;
    std::shared_ptr<test::FakeDesktop> desktop;
    std::unique_ptr<Agent> agent;
    std::string url;
    int port = 0;
    std::unique_ptr<httplib::Client> client;
};

// Checks a plain-text refusal whole: status, headers and a body that is the message plus one line
// feed. The ASSERT leaves just this helper when there is no reply, so a calling test carries on
// after it.
void expectTextError(const httplib::Result& r, int status, const std::string& message) {
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, message + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Compares the body as text and not as parsed JSON, so the order of keys, the escapes and the
// closing line feed are part of what is checked.
void expectJson(const httplib::Result& r, int status, const std::string& json) {
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, json + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(DashboardApi, StateWithNothingSharedListsEmptyArrays) {
    expectJson(client->Get("/api/state"), 200, emptyState());
    // POST works like GET on the routes that take any method.
    expectJson(client->Post("/api/state"), 200, emptyState());
}

// The online flag and the status text stand last in the reply, so comparing its end is enough and
// the folders before it do not matter. The second case also shows that a later report replaces the
// earlier one.
TEST_F(DashboardApi, StateCarriesTheLastStatusReport) {
    struct Case {
        const char* text;
        bool online;
        const char* tail;
    } cases[] = {
        {"● Отдача: a<b>.txt", true, ",\"online\":true,\"status_text\":\"● Отдача: a\\u003cb\\u003e.txt\"}"},
        {"○ Офлайн: переподключение...", false, ",\"online\":false,\"status_text\":\"○ Офлайн: переподключение...\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        agent->ui().status(c.text, c.online);
        auto r = client->Get("/api/state");
        ASSERT_TRUE(r);
        const std::string tail = std::string(c.tail) + "\n";
        // Keeps the subtraction below from wrapping round: on a body shorter than the tail, the
        // unsigned start position would become huge and substr would throw.
        ASSERT_GE(r->body.size(), tail.size());
        EXPECT_EQ(r->body.substr(r->body.size() - tail.size()), tail);
    }
}

TEST_F(DashboardApi, StateListsSharedFilesWithMarkupEscaped) {
    addSharedFile("a<b>&c.txt", "tok1");
    auto r = client->Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("a\\u003cb\\u003e\\u0026c.txt"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"token\":\"tok1\""), std::string::npos) << r->body;
    // Searches the whole reply, so an unescaped bracket in any other field, such as the link or a
    // path, would fail here too.
    EXPECT_EQ(r->body.find('<'), std::string::npos);
}

TEST_F(DashboardApi, PostRoutesRefuseOtherMethods) {
    for (const char* path : {"/api/delete", "/api/upload", "/api/receive", "/api/cancel-receive",
                             "/api/clear-downloads", "/api/change-dir"}) {
        SCOPED_TRACE(path);
        expectTextError(client->Get(path), 405, "Method not allowed");
        expectTextError(client->Put(path, "{}", "application/json"), 405, "Method not allowed");
    }
    // The change-dir route is in the list above, and an empty prompt record shows that its
    // refusals came before the folder picker was asked.
    EXPECT_TRUE(desktop->prompts().empty());
}

// Every route that reads a key from a JSON body gets the same set of broken bodies: nothing or
// blanks, text that is not JSON, values that are not objects, a cut-off object, and a key whose
// value has the wrong type.
TEST_F(DashboardApi, MalformedBodiesAreBadRequests) {
    struct Route {
        const char* path;
        const char* key;
    } routes[] = {{"/api/receive", "token"}, {"/api/delete", "token"}, {"/api/cancel-receive", "id"},
                  {"/api/change-dir", "kind"}};
    // "K" stands for the route's own key.
    const std::string bodies[] = {"", "   ", "not json", "[\"x\"]", "5", "\"text\"", "{\"K\":5}",
                                  "{\"K\":[]}", "{\"K\":{}}", "{\"K\":true}", "{\"K\":", "{\"k\":1.5}"};
    for (const auto& route : routes) {
        // Taken by copy, since the placeholders are replaced in place and the next route needs the
        // patterns untouched.
        for (std::string body : bodies) {
            // Replaces each capital K with the route's key, so {"K":5} becomes {"token":5}. The
            // loop ends because none of the keys contains a capital K itself.
            for (auto pos = body.find('K'); pos != std::string::npos; pos = body.find('K'))
                body.replace(pos, 1, route.key);
            // The one pattern with a small k gets the key in capitals: {"k":1.5} becomes
            // {"TOKEN":1.5}. It shows that a wrong type is refused under a key in another letter
            // case as well. Searching with both quotes avoids the k inside "token", and pos + 1
            // steps over the opening quote.
            if (auto pos = body.find("\"k\""); pos != std::string::npos) {
                std::string upper = route.key;
                // The cast to unsigned char matters because toupper is undefined for negative
                // values, which a plain char may hold.
                for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                body.replace(pos + 1, 1, upper);
            }
            SCOPED_TRACE(std::string(route.path) + " " + body);
            expectTextError(postJson(route.path, body), 400, "Bad request");
        }
    }
    EXPECT_TRUE(desktop->prompts().empty());
}

TEST_F(DashboardApi, EmptyKeysGoToTheOperations) {
    // Delete and cancel refuse an empty key themselves; receive hands it to the download jobs,
    // which answer with their message about the full link.
    expectTextError(postJson("/api/delete", "{\"token\":\"\"}"), 400, "Bad request");
    // A body of null is accepted as JSON with no keys, so the token is empty and the refusal is
    // the same as for an empty string.
    expectTextError(postJson("/api/delete", "null"), 400, "Bad request");
    // A null value under a key in capitals counts as an empty id, not as a value of the wrong
    // type.
    expectTextError(postJson("/api/cancel-receive", "{\"ID\":null}"), 400, "Bad request");

    // Four ways to reach the operation with an empty token: an empty string, null as the whole
    // body, an object with other keys, and an object followed by more text. The JSON content type
    // of the reply tells this error apart from the plain-text "Bad request" for malformed bodies.
    for (const char* body : {"{\"token\":\"\"}", "null", "{\"other\":1}", "{} trailing garbage"}) {
        SCOPED_TRACE(body);
        auto r = postJson("/api/receive", body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r->body.rfind("{\"error\":\"вставьте полную ссылку на файл (вида https://share.oskelo.ru/.../?token=...)\"}", 0), 0u)
            << r->body;
    }
}

TEST_F(DashboardApi, KeysMatchInAnyLetterCaseWhenNoExactKey) {
    addSharedFile("own.txt", "mine");
    // The own-file check proves that the key reached the operation.
    auto r = postJson("/api/receive", "{\"TOKEN\":\"https://share.oskelo.ru/s/?token=mine\"}");
    expectJson(r, 400, "{\"error\":\"это ссылка на ваш собственный файл, который уже лежит в папке раздачи\"}");
    // Both spellings are present and the exact one comes second. Had "Token" with its "x" been
    // used, the answer could not be the one about the user's own file.
    r = postJson("/api/receive", "{\"Token\":\"x\",\"token\":\"https://share.oskelo.ru/s/?token=mine\"}");
    expectJson(r, 400, "{\"error\":\"это ссылка на ваш собственный файл, который уже лежит в папке раздачи\"}");
}

TEST_F(DashboardApi, QrNeedsAKnownToken) {
    // No token and a token of nothing but blanks (%20 is a space, %09 a tab) are the same error; a
    // token that is present but unknown is a 404.
    expectTextError(client->Get("/api/qr"), 400, "Missing token");
    expectTextError(client->Get("/api/qr?token=%20%09"), 400, "Missing token");
    expectTextError(client->Get("/api/qr?token=nope"), 404, "404 page not found");
}

TEST_F(DashboardApi, QrIsRenderedOnDemandAndKept) {
    auto f = addSharedFile("a.txt", "tq");
    // The query checks two rules at once: the blanks around tq are trimmed off, and of two token
    // parameters the first is used. "other" is not registered, so picking it would give a 404.
    auto r = client->Get("/api/qr?token=%20tq%20&t=123&token=other");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    ASSERT_GT(r->body.size(), 8u);
    // A PNG file starts with one byte above the ASCII range followed by the letters PNG, hence the
    // offset of 1. The size check before it also keeps substr within the body.
    EXPECT_EQ(r->body.substr(1, 3), "PNG");
    // The server's threads fill the code in while they answer, so the field is read under the
    // record's mutex. Equal bytes show that what was sent is what the record keeps.
    std::lock_guard lk(f->mu);
    EXPECT_EQ(std::string(f->QRCodePNG.begin(), f->QRCodePNG.end()), r->body);
}

// Unknown ids give JSON errors with different statuses: 500 from delete and 400 from cancel.
// Clearing an empty list is no error and reports zero removed.
TEST_F(DashboardApi, OperationErrorsComeBackAsJson) {
    expectJson(postJson("/api/delete", "{\"token\":\"nope\"}"), 500,
               "{\"error\":\"файл с таким токеном не найден\"}");
    expectJson(postJson("/api/cancel-receive", "{\"id\":\"nope\"}"), 400,
               "{\"error\":\"загрузка не найдена\"}");
    expectJson(client->Post("/api/clear-downloads"), 200, "{\"removed\":0,\"status\":\"ok\"}");
}

TEST_F(DashboardApi, DeleteRemovesTheSharedFile) {
    fs::create_directories(watch);
    // The file has to match the Path that addSharedFile() puts together from the folder and the
    // name, since delete is expected to remove both the file and the record.
    std::ofstream(watch + "/gone.txt") << "abc";
    addSharedFile("gone.txt", "tg");
    expectJson(postJson("/api/delete", "{\"token\":\"tg\"}"), 200, "{\"status\":\"deleted\"}");
    EXPECT_FALSE(fs::exists(watch + "/gone.txt"));
    // The state is back to the one with no files, so the registry entry went along with the file
    // on disk.
    expectJson(client->Get("/api/state"), 200, emptyState());
}

// The download folder opens just for the exact, lower-case kind "downloads"; a missing kind or any
// other spelling in the list means the watch folder. When the kind is given twice, the first one
// counts.
TEST_F(DashboardApi, OpenDirPicksTheFolderByKind) {
    struct Case {
        const char* query;
        bool downloadFolder;
    } cases[] = {{"/api/open-dir", false},
                 {"/api/open-dir?kind=watch", false},
                 {"/api/open-dir?kind=downloads", true},
                 {"/api/open-dir?kind=Downloads", false},
                 {"/api/open-dir?kind=downloads&kind=watch", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = client->Get(c.query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
        EXPECT_FALSE(r->has_header("Content-Type"));
        // Calling back() on an empty list is undefined, so the test stops here if the opener was
        // not called.
        ASSERT_FALSE(desktop->openedDirs().empty());
        EXPECT_EQ(desktop->openedDirs().back(), c.downloadFolder ? downloads : watch);
    }
}

TEST_F(DashboardApi, OpenDirReportsAFailedOpener) {
    // Makes the fake opener fail with this text, which has to reach the page word for word inside
    // the JSON error.
    desktop->openFailure = "папку не открыть: нет графического окружения";
    expectJson(client->Get("/api/open-dir?kind=downloads"), 500,
               "{\"error\":\"папку не открыть: нет графического окружения\"}");
}

TEST_F(DashboardApi, ChangeDirWithoutAPickerTakesATypedPath) {
    // Without a picker the route depends on the typed path, so a missing or blank path gives the
    // message about the missing graphical environment.
    desktop->pickerAvailable = false;
    // Neither "typed" nor "incoming" exists yet, so accepting this path means that both levels are
    // created.
    const std::string typed = (tmp.path() / "typed" / "incoming").string();
    fs::create_directories(tmp.path() / "a file");
    // An ordinary file in the middle of a path: no folder can be made below plain.txt, and that is
    // how the test gets the "could not create" error on any system.
    std::ofstream((tmp.path() / "plain.txt").string()) << "x";
    struct Case {
        std::string body;
        int status;
        std::string reply;  // whole reply, or the start of an error text
    } cases[] = {
        {R"({"kind":"downloads"})", 400, R"({"error":"выбор папки недоступен: нет графического окружения"})"},
        {R"({"kind":"watch","path":"  "})", 400, R"({"error":"выбор папки недоступен: нет графического окружения"})"},
        {R"({"kind":"watch","path":"relative/share"})", 400, R"({"error":"укажите полный путь к папке"})"},
#ifdef _WIN32
        // A path without a drive is not a full one on Windows.
        {R"({"kind":"watch","path":"/sys"})", 400, R"({"error":"укажите полный путь к папке"})"},
#else
        // Only the download folder needs files written; a watch folder is only read.
        {R"({"kind":"downloads","path":"/sys"})", 400, R"({"error":"в эту папку нельзя записывать файлы: /sys ()"},
#endif
        {"{\"kind\":\"watch\",\"path\":\"" + inJson((tmp.path() / "plain.txt" / "sub").string()) + "\"}", 400,
         "{\"error\":\"не удалось создать папку: " + inJson((tmp.path() / "plain.txt" / "sub").string()) + "\"}"},
        {"{\"kind\":\"watch\",\"path\":\"" + inJson(downloads) + "\"}", 400,
         R"({"error":"папка раздачи не должна совпадать с папкой входящих загрузок"})"},
        {R"({"kind":"watch","path":7})", 400, "Bad request"},
        {"{\"kind\":\"downloads\",\"path\":\" " + inJson(typed) + " \"}", 200,
         "{\"path\":\"" + inJson(typed) + "\",\"status\":\"ok\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = postJson("/api/change-dir", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Compares as many characters as the case gives. Error texts that end in a system message
        // are listed up to the opening bracket, and whole replies match without their closing line
        // feed. substr shortens itself when the body is smaller, so that shows as a plain
        // mismatch.
        EXPECT_EQ(r->body.substr(0, c.reply.size()), c.reply);
    }
    EXPECT_TRUE(desktop->prompts().empty()) << "no picker is tried";
    // The last case is the one success in the list. The download folder is now the typed path with
    // its surrounding blanks removed, and the watch folder is unchanged after all the refusals
    // aimed at it.
    EXPECT_EQ(agent->folders().getDirs().downloadDir, typed);
    EXPECT_EQ(agent->folders().getDirs().watchDir, watch);
    EXPECT_TRUE(fs::is_directory(typed));
    EXPECT_TRUE(fs::is_empty(typed)) << "the write check leaves nothing behind";
}

#ifndef _WIN32
// A folder nobody may write in, root included: a read-only bind mount in a mount namespace of
// this process's own, made before the dashboard starts, so that its threads share it. Without
// root (no namespace may be made) the folder's write permission is taken away instead.
class ReadOnlyFolder {
public:
    // make() is called from the body and not from the initializer list because it sets mounted_
    // and how_, which are declared after dir_ and would otherwise still be waiting for their own
    // initialization.
    explicit ReadOnlyFolder(const fs::path& dir) : dir_(dir) { error_ = make(); }
    // Unmounts first, since permissions cannot be changed through a read-only mount. MNT_DETACH
    // takes the mount away even while something still uses it. The write permission comes back so
    // that the temporary folder can be emptied, and the error code overload keeps the destructor
    // from throwing.
    ~ReadOnlyFolder() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add, ec);
    }
    const std::string& how() const { return how_; }  // empty when it could not be made
    const std::string& error() const { return error_; }

private:
    // Returns an empty text on success and otherwise the step that failed with the system's
    // reason. how_ is set on the two successful ways out alone, which is what lets the test tell
    // whether the folder is usable.
    std::string make() {
        fs::create_directories(dir_);
        // Has to be written before the folder is closed to writing. The test later expects it to
        // be the sole entry.
        test::writeFile(dir_ / "kept.txt", "x");
        // Permission bits do not hold root back, so taking them away helps ordinary users alone.
        // Root goes on to the mount below.
        if (geteuid() != 0) {
            fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            how_ = "without write permission";
            return {};
        }
        // Reads errno at once, directly after the failed call, before another library call can
        // overwrite it.
        auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
        // Moves the calling thread into a mount namespace of its own. Threads created later
        // inherit it, and threads that already run do not.
        if (unshare(CLONE_NEWNS) != 0) return failed("unshare");
        // Mounts may be shared between namespaces. Marking the whole tree private keeps the mounts
        // below from spreading to the rest of the system.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
        // Binding the folder onto itself turns it into a mount point, which can then be made
        // read-only without touching the file system around it.
        if (mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind");
        // Set before the remount, so that the destructor also undoes the bind when making it
        // read-only fails.
        mounted_ = true;
        // Linux ignores the read-only flag on the call that creates a bind mount, so it takes this
        // second call with MS_REMOUNT.
        if (mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return failed("read-only");
        how_ = "on a read-only bind mount";
        return {};
    }

    fs::path dir_;
    bool mounted_ = false;
    std::string how_, error_;
};

// The read-only folder is a member, so it is made while the fixture is constructed, after the
// base's tmp and before SetUp() starts the agent. It is also destroyed before the base's members,
// so the mount is gone when tmp is cleaned up.
class DashboardApiWithReadOnlyFolder : public DashboardApi {
protected:
    // Declared ahead of readOnly, which is constructed from it.
    const fs::path readOnlyPath = tmp.path() / "read-only";
    ReadOnlyFolder readOnly{readOnlyPath};
};

TEST_F(DashboardApiWithReadOnlyFolder, MayBeTheWatchFolderButNotTheDownloadFolder) {
    // Fails with the recorded step and reason when the folder could not be made read-only, rather
    // than going on with a writable one.
    ASSERT_FALSE(readOnly.how().empty()) << readOnly.error();
    SCOPED_TRACE(readOnly.how());
    // Tries a write from the test itself. Without this the refusals below could come from some
    // other cause.
    ASSERT_FALSE(std::ofstream(readOnlyPath / "probe.txt").is_open()) << "the folder takes no files";
    desktop->pickerAvailable = false;
    const std::string ro = readOnlyPath.string();

    auto refused = postJson("/api/change-dir", "{\"kind\":\"downloads\",\"path\":\"" + inJson(ro) + "\"}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    // Ends at the bracket because the system's reason follows, and that differs between a
    // read-only mount and a missing permission.
    const std::string cannotWrite = "{\"error\":\"в эту папку нельзя записывать файлы: " + inJson(ro) + " (";
    EXPECT_EQ(refused->body.substr(0, cannotWrite.size()), cannotWrite);
    // A watch folder has to exist or be made: inside the read-only folder none can be.
    const std::string missing = (readOnlyPath / "missing").string();
    expectJson(postJson("/api/change-dir", "{\"kind\":\"watch\",\"path\":\"" + inJson(missing) + "\"}"), 400,
               "{\"error\":\"не удалось создать папку: " + inJson(missing) + "\"}");
    EXPECT_EQ(agent->folders().getDirs().watchDir, watch);

    // The same folder that was refused for downloads is accepted as the watch folder.
    expectJson(postJson("/api/change-dir", "{\"kind\":\"watch\",\"path\":\"" + inJson(ro) + "\"}"), 200,
               "{\"path\":\"" + inJson(ro) + "\",\"status\":\"ok\"}");
    EXPECT_EQ(agent->folders().getDirs().watchDir, ro);
    EXPECT_EQ(agent->folders().getDirs().downloadDir, downloads);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(readOnlyPath)) names.push_back(e.path().filename().string());
    // Nothing was added by the two refusals or by the change that went through.
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
}
#endif

TEST_F(DashboardApi, ChangeDirAsksWithThePromptOfTheKind) {
    // With a capital D the kind is not "downloads", so the prompt for the shared folder appears,
    // as prompts()[0] confirms below. No answer is queued for the first two requests, and the fake
    // picker then counts as cancelled.
    expectJson(postJson("/api/change-dir", "{\"kind\":\"Downloads\"}"), 200, "{\"status\":\"cancelled\"}");
    expectJson(postJson("/api/change-dir", "{\"kind\":\"downloads\"}"), 200, "{\"status\":\"cancelled\"}");
    // An empty path from the picker is a cancel as well, not an error and not a change of folder.
    desktop->queuePickerAnswer("");
    expectJson(postJson("/api/change-dir", "{}"), 200, "{\"status\":\"cancelled\"}");
    // Stops the test before the index accesses below could run past the end of the list.
    ASSERT_EQ(desktop->prompts().size(), 3u);
    EXPECT_EQ(desktop->prompts()[0], "Выберите новую папку для Oskelo-раздачи файлов");
    EXPECT_EQ(desktop->prompts()[1], "Выберите новую папку для входящих загрузок");
    EXPECT_EQ(desktop->prompts()[2], "Выберите новую папку для Oskelo-раздачи файлов");

    desktop->queuePickerAnswer(downloads);  // the watch folder may not be the download folder
    auto r = postJson("/api/change-dir", "{\"kind\":\"watch\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.rfind("{\"error\":", 0), 0u) << r->body;

    const std::string other = (tmp.path() / "other downloads").string();
    // This folder does not exist yet, and its name has a space in it. A picked path may be new,
    // just like a typed one.
    desktop->queuePickerAnswer(other);
    expectJson(postJson("/api/change-dir", "{\"kind\":\"downloads\"}"), 200,
               "{\"path\":\"" + inJson(other) + "\",\"status\":\"ok\"}");
    EXPECT_EQ(agent->folders().getDirs().downloadDir, other);
}

// Route paths are matched exactly: a trailing slash, other letter case or an unknown name under
// /api/ falls through to the page with status 200. The last path carries an encoded line feed,
// %0A, which has to be handled like any other character.
TEST_F(DashboardApi, EveryOtherPathGetsThePage) {
    for (const char* path : {"/", "/favicon.ico", "/api/state/", "/api/", "/api/unknown", "/API/STATE",
                             "/x%0Ay"}) {
        SCOPED_TRACE(path);
        auto r = client->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_EQ(r->body, withFavicon(dashboardPage()));
    }
    auto r = client->Get("/");
    ASSERT_TRUE(r);
    // The comparison above has withFavicon() on both sides and would hold even if it added
    // nothing, so this checks that the icon link is really in the page.
    EXPECT_NE(r->body.find("<link rel=\"icon\" href=\"data:image/x-icon;base64,AAABAAEAICAAAAEAIA"), std::string::npos);
}

TEST_F(DashboardApi, OnlyTheOwnHostIsServed) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        int status;
    } cases[] = {{"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"LocalHost:" + p, 200},
                 {"evil.example:" + p, 403}, {"127.0.0.1", 403}, {"localhost", 403},
                 {"127.0.0.1:1" + p, 403}, {"", 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        for (const char* path : {"/", "/api/state"}) {
            // A Host header given here takes the place of the one the client would otherwise fill
            // in.
            auto r = client->Get(path, {{"Host", c.host}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status);
            if (c.status == 403) expectTextError(r, 403, "Forbidden");
        }
    }
}

// Origin and Sec-Fetch-Site may both be absent, but a value that is present has to fit: Origin
// must be this server's own address with http and the right port, and Sec-Fetch-Site must be
// "same-origin". Three routes are tried with each set of headers, among them open-dir, which acts
// although it is a GET.
TEST_F(DashboardApi, ActionsOnlyFromTheOwnOrigin) {
    const std::string p = std::to_string(port);
    struct Case {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{}, 200},
        {{{"Origin", "http://127.0.0.1:" + p}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {{{"Origin", "http://localhost:" + p}}, 200},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200},
        // another port of 127.0.0.1 is the same site; a typed address is "none"
        {{{"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Sec-Fetch-Site", "none"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "https://127.0.0.1:" + p}}, 403},
        {{{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
    };
    for (const auto& c : cases) {
        std::string trace;
        // Joins the headers into a label, so that a failure names its case; the case without
        // headers has an empty label.
        for (const auto& [k, v] : c.headers) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        auto r = client->Post("/api/clear-downloads", c.headers, "", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        r = client->Get("/api/open-dir?kind=watch", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        r = client->Post("/api/upload", c.headers, "", "text/plain");
        ASSERT_TRUE(r);
        // A plain-text body is no valid upload, so 400 means the request got past the origin check
        // and failed later at the body. A 403 means it was stopped before that.
        EXPECT_EQ(r->status, c.status == 200 ? 400 : 403);
    }
    EXPECT_EQ(desktop->openedDirs().size(), 4u);  // only the allowed requests opened the folder
    // Reading routes and the page stay reachable from a plain navigation or the page itself.
    auto r = client->Get("/", {{"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = client->Get("/api/state", {{"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Covers the naming rules in one request: folder parts before the last slash or backslash are cut
// off, the field without a file name is not saved, an empty file is saved, and a name already
// taken gets a number.
TEST_F(DashboardApi, UploadSavesEveryFilePartUnderAFreeName) {
    fs::create_directories(watch);
    // Occupies the name beforehand. The first uploaded report.pdf therefore becomes report_(1).pdf
    // and the second, finding both taken, report_(2).pdf.
    std::ofstream(watch + "/report.pdf") << "old";
    httplib::MultipartFormDataItems items = {
        {"files", "new one", "report.pdf", "application/pdf"},
        {"note", "a plain field", "", ""},
        {"files", "nested", "C:\\Users\\me/docs\\inner.txt", "text/plain"},
        {"files", "", "empty.bin", "application/octet-stream"},
        {"files", "second", "report.pdf", "application/pdf"},
    };
    expectJson(client->Post("/api/upload", items), 200, "{\"status\":\"ok\"}");
    EXPECT_EQ(watchEntries(), (std::vector<std::string>{"empty.bin", "inner.txt", "report.pdf",
                                                        "report_(1).pdf", "report_(2).pdf"}));
    EXPECT_EQ(test::readFile(watch + "/report.pdf"), "old");
    EXPECT_EQ(test::readFile(watch + "/report_(1).pdf"), "new one");
    EXPECT_EQ(test::readFile(watch + "/report_(2).pdf"), "second");
    EXPECT_EQ(test::readFile(watch + "/inner.txt"), "nested");
    EXPECT_EQ(fs::file_size(watch + "/empty.bin"), 0u);
}

TEST_F(DashboardApi, UploadOfAPartialFileNameSurvivesTheCleanUp) {
    // The suffix is in mixed case on purpose: the clean-up removes leftovers of unfinished
    // transfers by their ending, and a user's own file must not look like one. The added
    // underscore takes it out of that group.
    httplib::MultipartFormDataItems items = {{"files", "mine", "draft.Part", "text/plain"}};
    expectJson(client->Post("/api/upload", items), 200, "{\"status\":\"ok\"}");
    cleanupPartFiles({watch});  // what the next start does
    EXPECT_EQ(watchEntries(), std::vector<std::string>{"draft.Part_"});
    EXPECT_EQ(test::readFile(watch + "/draft.Part_"), "mine");
}

TEST_F(DashboardApi, UploadStreamsLargeFilesWhole) {
    // A length over five megabytes that is not a round number of kilobytes, so the data spans many
    // reads and its end does not fall on a usual buffer border.
    std::string big(5 * 1024 * 1024 + 17, '\0');
    // Since 251 is prime, the pattern runs through all values from 0 to 250 before it repeats,
    // zero bytes, line ends and dashes included. A lost, doubled or shifted block would hardly
    // line up with it again.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    // a boundary-like line inside the data must not end the part
    big.replace(1000, 40, "\r\n--not-the-boundary\r\nContent-Type: x\r\n");
    httplib::MultipartFormDataItems items = {{"files", big, "big.bin", "application/octet-stream"}};
    expectJson(client->Post("/api/upload", items), 200, "{\"status\":\"ok\"}");
    EXPECT_EQ(test::readFile(watch + "/big.bin"), big);
}

// Another media type, a multipart type without its boundary parameter, and an empty body with a
// JSON type all end in the same refusal.
TEST_F(DashboardApi, UploadNeedsAMultipartBody) {
    expectTextError(client->Post("/api/upload", "x", "text/plain"), 400, "Bad multipart request");
    expectTextError(client->Post("/api/upload", "x", "multipart/form-data"), 400, "Bad multipart request");
    expectTextError(client->Post("/api/upload", "", "application/json"), 400, "Bad multipart request");
}

// Sends a raw request and closes the connection before the body is complete.
void sendTruncated(int port, const std::string& head, const std::string& bodyStart) {
    // Uses a bare socket because an HTTP client library would not send a body shorter than the
    // length it declares.
    test::RawTcpConnection c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(head + bodyStart));
    // Closes the sending side alone. The server sees the end of the input, while its answer can
    // still be read.
    c.shutdownSend();
    c.readUntilClosed();
}

TEST_F(DashboardApi, InterruptedUploadKeepsEarlierPartsAndRemovesItsPartialFile) {
    // The first part is complete, since the delimiter of the second one follows it. The second
    // part has content but no closing delimiter, so its file is still partial when the data stops.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"first.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nfirst whole\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"second.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nsecond, cut off here";
    // Declares far more than is sent, so the end of the connection is clearly an interruption and
    // not the end of the body.
    const std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                             "Content-Length: 100000\r\n\r\n";
    sendTruncated(port, head, body);
    // the server has answered (or dropped the connection) once the handler is done
    for (int i = 0; i < 100 && watchEntries() != std::vector<std::string>{"first.txt"}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Checks again after the wait, which gives up after about two seconds. An exact list rules out
    // second.txt as well as a leftover partial file.
    EXPECT_EQ(watchEntries(), std::vector<std::string>{"first.txt"});
    EXPECT_EQ(test::readFile(watch + "/first.txt"), "first whole");
}

// A raw HTTP connection on which a test writes a request piece by piece.
class RawConnection : public test::RawTcpConnection {
public:
    using RawTcpConnection::RawTcpConnection;
    std::string readReply() { return readUntilClosed(); }  // the request asked to close after the reply
    // Sends until the server stops reading (or `limit` bytes went), then reads its reply.
    std::string sendFloodThenRead(const std::string& start, char fill, std::size_t limit) {
        send(start);
        // The flood goes out in pieces of 4096 bytes and the count is checked before each one, so
        // the total is rounded up: a limit of 4000000 lets 977 pieces through, 4001792 bytes.
        const std::string piece(4096, fill);
        for (std::size_t sent = 0; sent < limit; sent += piece.size())
            if (!send(piece)) break;
        // Reading after a failed send is intended: the server may have answered and stopped
        // reading while the flood was still going out.
        return readReply();
    }
};

// Starts a chunked multipart upload of one part named `name` and stops before its end, once
// its partial file exists; the test then acts on the folder and calls finish().
class HeldUpload {
public:
    // The name must be free in the folder and one that the server keeps as it is, because the
    // constructor waits for exactly that name with ".part" after it. ok() tells whether it
    // appeared.
    HeldUpload(int port, const std::string& watch, const std::string& name)
        : conn_(port), part_(watch + "/" + name + ".part") {
        // Chunked encoding allows a stop in the middle without declaring a total length.
        // "Connection: close" is needed because readReply() reads until the server closes.
        const std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Type: multipart/form-data; boundary=B0\r\nConnection: close\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n";
        // Sends the headers and one chunk holding the start of the part with 10000 bytes of
        // content. With no closing delimiter and no final chunk, the upload stays open.
        ok_ = conn_.ok() &&
              conn_.send(head + chunk("--B0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                                      "\"\r\n\r\n" + std::string(10000, 'u')));
        // Polls every 10 ms for up to about two seconds. Tests change the folder right after this,
        // so the partial file has to be there first.
        for (int i = 0; ok_ && i < 200 && !fs::exists(part_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok_ = ok_ && fs::exists(part_);
    }
    bool ok() const { return ok_; }
    // The rest of the part and the end of the body; the server's reply.
    std::string finish() {
        // Adds another 10000 bytes, which makes 20000 in the finished file, then the closing
        // delimiter, then the zero-length chunk that ends the body.
        conn_.send(chunk(std::string(10000, 'u') + "\r\n--B0--\r\n") + "0\r\n\r\n");
        return conn_.readReply();
    }

private:
    static std::string chunk(const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + data + "\r\n";
    }
    RawConnection conn_;
    std::string part_;
    bool ok_ = false;
};

// The rename at the end of an upload finds its source missing. That has to show as a 500 with the
// system's reason, and no file may be left under either name.
TEST_F(DashboardApi, FailedRenameIsAnErrorAndLeavesNoPartialFile) {
    fs::create_directories(watch);
    HeldUpload upload(port, watch, "y.txt");
    ASSERT_TRUE(upload.ok());
    fs::remove(watch + "/y.txt.part");  // taken away while the upload still writes into it
    const std::string reply = upload.finish();
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
#ifdef _WIN32
    // Takes the wording from the system, since Windows gives its messages in the language it is
    // set to.
    const std::string gone = win::systemErrorText(ERROR_FILE_NOT_FOUND);
#else
    const std::string gone = "No such file or directory";
#endif
    EXPECT_NE(reply.find(gone), std::string::npos) << reply;
    EXPECT_TRUE(watchEntries().empty());
}

TEST_F(DashboardApi, FileAppearingUnderTheTargetNameDuringAnUploadIsKept) {
    fs::create_directories(watch);
    HeldUpload upload(port, watch, "x.txt");
    ASSERT_TRUE(upload.ok());
    // The name was free when the upload began and is taken when it ends, so the check for a free
    // name has to hold at the moment of renaming as well.
    std::ofstream(watch + "/x.txt") << "the user's own file";
    const std::string reply = upload.finish();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(test::readFile(watch + "/x.txt"), "the user's own file");
    // The expected 20000 bytes are the 10000 sent by the constructor plus the 10000 sent by
    // finish().
    EXPECT_EQ(test::readFile(watch + "/x_(1).txt"), std::string(20000, 'u'));
    EXPECT_EQ(watchEntries(), (std::vector<std::string>{"x.txt", "x_(1).txt"}));
}

TEST_F(DashboardApi, ConcurrentUploadsOfOneNameKeepBothFiles) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each thread writes its own element and no lock is
    // needed. A missing reply is stored as -1, which no HTTP status equals.
    std::vector<int> statuses(6, 0);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            // One client per thread, so the uploads go over separate connections and can overlap.
            httplib::Client c("127.0.0.1", port);
            // Each upload is filled with a single letter, from a to f, so the content of a saved
            // file shows which upload it came from.
            std::string data(300000, static_cast<char>('a' + i));
            auto r = c.Post("/api/upload", httplib::MultipartFormDataItems{{"files", data, "same.txt", ""}});
            statuses[i] = r ? r->status : -1;
        });
    }
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    auto names = watchEntries();
    ASSERT_EQ(names.size(), 6u);
    std::set<char> contents;
    for (const auto& n : names) {
        std::string data = test::readFile(watch + "/" + n);
        ASSERT_EQ(data.size(), 300000u) << n;
        // Finds the first byte that differs from byte 0. A file into which two uploads had written
        // would contain a second letter.
        EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << n;
        contents.insert(data[0]);
    }
    // Six different letters in six files: no upload was lost or replaced by another.
    EXPECT_EQ(contents.size(), 6u);
}

// One request on a connection of its own; the reply as the server wrote it, until it closed.
std::string rawExchange(int port, const std::string& request) {
    // The request itself has to ask for closing, or be one after which the server closes, as the
    // read ends with the connection. A failed connection gives a text that matches no expected
    // status line.
    RawConnection c(port);
    if (!c.ok() || !c.send(request)) return "no connection";
    return c.readReply();
}

// Without a line end, find returns npos and the whole text comes back, so a failure message shows
// what was received.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// Everything after the first blank line, skipping the four bytes of the two line ends. It is sent
// back raw, so chunk framing would show if the server used it.
std::string bodyOf(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST_F(DashboardApi, APostWithoutBodyLengthHasAnEmptyBody) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    // Neither Content-Length nor Transfer-Encoding is given, which in HTTP means a request without
    // a body. The server must not wait for one.
    std::string reply = rawExchange(port, "POST /api/clear-downloads HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(bodyOf(reply), "{\"removed\":0,\"status\":\"ok\"}\n");
    // The same framing on a route that needs JSON: the request is read as complete, and the empty
    // body is then refused as malformed.
    reply = rawExchange(port, "POST /api/receive HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(bodyOf(reply), "Bad request\n");
    // A length the server cannot tell is refused, and the connection ends.
    for (const char* framing : {"Transfer-Encoding: gzip\r\n", "Content-Length: 12x\r\n",
                                "Content-Length: 2\r\nContent-Length: 3\r\n"}) {
        // The framings are, in turn, a transfer coding other than chunked, a length that is not a
        // number, and two lengths that disagree.
        reply = rawExchange(port, "POST /api/receive HTTP/1.1\r\n" + host + framing + "\r\n{}");
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << framing;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
}

// Method names are case-sensitive in HTTP, so "post" and "Post" are not POST. Made-up and rarely
// used methods have to reach the route table too and get its 405 with an Allow header, not an
// error from the HTTP layer.
TEST_F(DashboardApi, UnknownAndLowerCaseMethodsMeetTheRouteRules) {
    const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    for (const char* line : {"FOO /api/delete", "post /api/clear-downloads", "Post /api/upload",
                             "TRACE /api/receive", "CONNECT /api/change-dir", "HEAD /api/cancel-receive"}) {
        SCOPED_TRACE(line);
        const std::string reply = rawExchange(port, line + rest);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 405 Method Not Allowed") << reply;
        EXPECT_NE(reply.find("Allow: POST\r\n"), std::string::npos) << reply;
        // A reply to HEAD carries no body, so the text is checked for the other methods alone.
        if (std::string(line).rfind("HEAD", 0) != 0) {
            EXPECT_EQ(bodyOf(reply), "Method not allowed\n");
        }
    }
    // Routes that take any method answer any method.
    std::string reply = rawExchange(port, "FOO /api/state" + rest);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(bodyOf(reply).rfind("{\"watch_dir\":", 0), 0u) << reply;
    reply = rawExchange(port, "get /" + rest);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(bodyOf(reply), withFavicon(dashboardPage()));
    // CONNECT was sent to change-dir above, and no folder prompt came of it.
    EXPECT_TRUE(desktop->prompts().empty());
}

TEST_F(DashboardApi, QrTokenLosesUnicodeWhiteSpace) {
    addSharedFile("a.txt", "tq");
    // In UTF-8 these are a no-break space and an em space before the token, and an ideographic
    // space and a line feed after it. A trim that knows only ASCII blanks would leave the first
    // three in place and find no such token.
    auto r = client->Get("/api/qr?token=%C2%A0%E2%80%83tq%E3%80%80%0A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    // A no-break space and a line separator alone leave an empty token, which is "missing" and not
    // "unknown".
    expectTextError(client->Get("/api/qr?token=%C2%A0%E2%80%A8"), 400, "Missing token");
}

// Builds a complete body with one part. The boundary XyZ is fixed here, so the caller's content
// type has to name the same one.
std::string onePart(const std::string& disposition, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

// The type and the parameter names match in any letter case, the boundary may be quoted, other
// parameters may follow, and another multipart subtype is accepted. A longer type name or
// parameter name that merely contains the right one is not enough.
TEST_F(DashboardApi, UploadContentTypeIsReadAsAMediaTypeWithParameters) {
    struct Case {
        const char* type;
        bool accepted;
    } cases[] = {
        {"multipart/form-data; boundary=XyZ", true},
        {"Multipart/Form-Data; BOUNDARY=XyZ", true},
        {"multipart/form-data; boundary=\"XyZ\"; charset=utf-8", true},
        {"multipart/form-data; boundary=XyZ; charset=utf-8", true},
        {"multipart/mixed; boundary=XyZ", true},
        {"multipart/form-data; xboundary=XyZ", false},
        {"multipart/form-dataX; boundary=XyZ", false},
        {"multipart/form-data; boundary=xyz", false},  // the boundary's letter case counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Removing the folder gives each case a clean start, and the upload has to create it
        // again.
        fs::remove_all(watch);
        auto r = client->Post("/api/upload", onePart("form-data; name=\"files\"; filename=\"t.txt\"", "typed"),
                              c.type);
        if (c.accepted) {
            expectJson(r, 200, "{\"status\":\"ok\"}");
            EXPECT_EQ(test::readFile(watch + "/t.txt"), "typed");
        } else {
            ASSERT_TRUE(r);
            // For the refused types the test fixes that they fail and save nothing, not which
            // error status they get.
            EXPECT_NE(r->status, 200);
            EXPECT_TRUE(watchEntries().empty());
        }
    }
}

// The extended filename* form is percent-decoded and wins over the plain filename. A lone line
// feed or carriage return inside a name becomes an underscore, while the two together end the
// header line and spoil the part. A charset other than UTF-8 is refused.
TEST_F(DashboardApi, UploadFileNamesAreSavedSoundOrRefused) {
    struct Case {
        std::string disposition;
        std::string saved;  // empty: refused
    } cases[] = {
        {"form-data; name=\"files\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.txt", "отчёт.txt"},
        {"form-data; name=\"files\"; filename=\"x.txt\"; filename*=utf-8''better.txt", "better.txt"},
        {"form-data; filename=\"first\nsecond.txt\"; name=\"files\"", "first_second.txt"},
        {"form-data; name=\"files\"; filename=\"cr\rin.txt\"", "cr_in.txt"},
        {"form-data; name=\"files\"; filename=\"broken\r\n.txt\"", ""},
        {"form-data; name=\"files\"; filename*=koi8-r''x.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition);
        fs::remove_all(watch);
        auto r = client->Post("/api/upload", onePart(c.disposition, "named"), "multipart/form-data; boundary=XyZ");
        if (c.saved.empty()) {
            expectTextError(r, 400, "Bad multipart request");
            EXPECT_TRUE(watchEntries().empty());
        } else {
            expectJson(r, 200, "{\"status\":\"ok\"}");
            EXPECT_EQ(watchEntries(), std::vector<std::string>{c.saved});
            // The names are UTF-8 and one is Cyrillic, so the path goes through pathFromUtf8();
            // Windows would not read a narrow string as UTF-8.
            EXPECT_EQ(test::readFile(pathFromUtf8(watch + "/" + c.saved)), "named");
        }
    }
    // A refused name keeps the files of the parts before it.
    fs::remove_all(watch);
    // One body with a sound first part and a second whose name is refused. The request fails as a
    // whole, yet ok.txt, finished before the error, stays.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"ok.txt\"\r\n\r\n"
                             "kept\r\n" + onePart("form-data; name=\"files\"; filename*=koi8-r''x.txt", "no");
    expectTextError(client->Post("/api/upload", body, "multipart/form-data; boundary=XyZ"), 400,
                    "Bad multipart request");
    EXPECT_EQ(watchEntries(), std::vector<std::string>{"ok.txt"});
}

TEST_F(DashboardApi, OversizedHeadsAndBodiesAreRefused) {
    const std::string start = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string many;
    // Seventy headers of about a thousand bytes each: none is large by itself, but together they
    // exceed 70000 bytes. The next case is the reverse, a single header of 10000 bytes.
    for (int i = 0; i < 70; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    struct Case {
        std::string name;
        std::string request;
    } heads[] = {
        {"many headers", start + many + "\r\n"},
        {"one long header", start + "X-Long: " + std::string(10000, 'l') + "\r\n\r\n"},
        {"long request line", "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : heads) {
        SCOPED_TRACE(c.name);
        // The case with the long request line has no Host header, and the answer is still about
        // the size, so the limit applies before the host is looked at.
        const std::string reply = rawExchange(port, c.request);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 431 Request Header Fields Too Large") << reply.substr(0, 200);
        EXPECT_EQ(bodyOf(reply), "Request header fields too large\n");
    }
    {
        // An endless header is cut off at the cap, not buffered.
        RawConnection c(port);
        // Up to 64 MiB would be sent if the server kept reading. The flood stops as soon as a send
        // fails, and the reply is then read.
        const std::string reply = c.sendFloodThenRead(start + "X-Endless: ", 'e', 64 << 20);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 431 Request Header Fields Too Large");
    }
    const std::string post = "POST /api/receive HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A declared length over the cap is refused before the body is read.
    std::string reply;
    {
        // The client sends its whole body anyway, and still reads the refusal.
        RawConnection c(port);
        reply = c.sendFloodThenRead(post + "Content-Length: 4000000\r\n\r\n", '{', 4000000);
    }
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply;
    EXPECT_EQ(bodyOf(reply), "Request body too large\n");
    {
        RawConnection c(port);
        // No total length is declared here, so the server has to count while it reads. The chunk
        // size is hexadecimal, 1048576 bytes, which keeps the flood up to that point inside one
        // chunk.
        reply = c.sendFloodThenRead(post + "Transfer-Encoding: chunked\r\n\r\n100000\r\n{\"token\":\"", 'x',
                                    64 << 20);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply.substr(0, 200);
    }
    {
        // The same for a route that takes any method.
        RawConnection c(port);
        // This route does not use its body, but the body is read and limited all the same.
        reply = c.sendFloodThenRead("PUT /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
                                    'x', 64 << 20);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply.substr(0, 200);
    }
    // Just under the cap still reaches the route.
    const std::string big = "{\"token\":\"" + std::string(1000000, 'x') + "\"}";
    // The body is 1000012 bytes: one million for the token, ten before it and two after. A JSON
    // error from the route instead of a 413 shows that it was accepted and parsed.
    auto r = postJson("/api/receive", big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.rfind("{\"error\":", 0), 0u);
}

TEST_F(DashboardApi, SlowClientsLeaveTheDashboardAnswering) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    // Two hundred connections stop after one byte of the request line. A server that gave a thread
    // of a small pool to each would have none left for the next client.
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->ok());
        ASSERT_TRUE(slow.back()->send("G"));  // and nothing more
    }
    httplib::Client fresh("127.0.0.1", port);
    // Much shorter than the fixture's 60 seconds, so that a reply which waits for the slow clients
    // to be given up is more likely to count as a failure.
    fresh.set_read_timeout(5, 0);
    auto r = fresh.Get("/api/state");
    ASSERT_TRUE(r) << "the dashboard did not answer";
    EXPECT_EQ(r->status, 200);
    // Each slow request is given up once its head is overdue.
    for (auto& c : slow) EXPECT_EQ(statusLine(c->readReply()), "HTTP/1.1 408 Request Timeout");
}

TEST_F(DashboardApi, ConnectionsPastTheCapAreRefusedAtOnce) {
    // Holds the connections open until the test ends; dropping one would free a place under the
    // cap.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 256; ++i) {
        held.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(held.back()->send("G"));
    }
    // Wait until the server holds all of them, then one more is turned away.
    std::string reply;
    for (int attempt = 0; attempt < 50 && reply.empty(); ++attempt) {
        // Sends nothing, so a reply can only be the refusal given on connecting. The connection
        // closes at the end of each round and does not take up a place in the next one.
        RawConnection extra(port);
        // If the server still had room and accepted the connection, the read would otherwise
        // block; after two seconds the loop tries again.
        extra.setReceiveTimeout(std::chrono::milliseconds(2000));
        std::string got = extra.readReply();
        if (got.rfind("HTTP/1.1 503", 0) == 0) reply = got;
    }
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(bodyOf(reply), "Too many connections\n");
}

// Download workers against a signaling server that takes every "join" and never answers, so
// that each worker stays connected, its job "connecting", until it is cancelled.
class DashboardDownloads : public DashboardApi {
protected:
    // The address and the WebSocket client have to be set before the base SetUp() runs, since it
    // copies them into the settings and the platform that the agent is built from.
    void SetUp() override {
        wsURL = server.url();
        ws = makeBeastWebSocketClient();
        DashboardApi::SetUp();
    }
    // The server is a member of this class and would be destroyed before the base's agent, whose
    // workers are still connected to it. Resetting the agent here turns that order round.
    void TearDown() override { agent.reset(); }  // before the server goes

    std::string link(int i) const { return "https://share.oskelo.ru/s/?token=t" + std::to_string(i); }
    // The token of the next worker that connects and sends "join"; "" when none comes in time.
    std::string nextJoin(std::chrono::milliseconds timeout) {
        auto peer = server.nextPeer(timeout);
        if (!peer) return "";
        // The fixture keeps the peer, so the connection outlives this call and the worker stays in
        // "connecting".
        peers.push_back(peer);
        auto frame = peer->read(std::chrono::seconds(10));
        // A connection that brings no frame or another message gives "no join", not the empty
        // text. A test that expects silence therefore fails on it too.
        if (!frame) return "no join";
        auto m = decodeSignalMessage(frame->data);
        return m && m->Type == "join" ? m->Token : "no join";
    }
    // Each job's "status", with " queued" after it when its "queued" is true; a "queued" of
    // any other value shows as " queued?".
    std::map<std::string, std::string> statusById() {
        // An empty map stands for a failed request; the size check in the test catches that.
        std::map<std::string, std::string> out;
        auto r = client->Get("/api/state");
        if (!r) return out;
        const auto state = boost::json::parse(r->body);
        for (const auto& j : state.at("downloads").as_array()) {
            std::string status(j.at("status").as_string());
            // if_contains gives null when the key is absent, which is the normal case for a
            // running job. A "queued" that is present but false would show with a question mark,
            // so the tests also hold the server to leaving the key out.
            if (const auto* q = j.as_object().if_contains("queued"))
                status += q->is_bool() && q->as_bool() ? " queued" : " queued?";
            out[std::string(j.at("id").as_string())] = status;
        }
        return out;
    }

    test::WsTestServer server;
    std::vector<std::shared_ptr<test::WsTestPeer>> peers;
};

// Pasted links past the number of workers that may run at once all become jobs in "connecting",
// and their workers start one by one, in the order pasted, as running ones end; a job cancelled
// while it waits never connects. The waiting ones are marked "queued" until their worker starts.
TEST_F(DashboardDownloads, WorkersPastTheLimitWaitTheirTurn) {
    const int limit = static_cast<int>(kMaxRunningDownloads);
    // Two more than can run: one to move up when a place becomes free, and one to be cancelled
    // while it waits. Were the limit 3, jobs 0 to 2 would run, job 3 would move up and job 4 would
    // be cancelled.
    const int jobs = limit + 2;
    std::vector<std::string> ids;
    for (int i = 0; i < jobs; ++i) {
        auto r = postJson("/api/receive", "{\"token\":\"" + link(i) + "\"}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        auto job = boost::json::parse(r->body);
        EXPECT_EQ(job.at("status").as_string(), "connecting");
        // The key has to be absent for jobs that start at once, not present with the value false.
        EXPECT_EQ(job.as_object().contains("queued"), i >= limit) << r->body;
        if (i >= limit) {
            // Right after "status", the other keys in their order.
            EXPECT_NE(r->body.find("\"status\":\"connecting\",\"queued\":true,\"started_at\":"), std::string::npos)
                << r->body;
        }
        ids.emplace_back(job.at("id").as_string());
    }
    std::set<std::string> joined;
    // Collected in a set because the first workers start together and may connect in any order.
    for (int i = 0; i < limit; ++i) joined.insert(nextJoin(std::chrono::seconds(20)));
    std::set<std::string> first;
    for (int i = 0; i < limit; ++i) first.insert("t" + std::to_string(i));
    EXPECT_EQ(joined, first);
    // Half a second without a further join: the two extra jobs really wait and do not connect.
    EXPECT_EQ(nextJoin(std::chrono::milliseconds(500)), "");
    auto waiting = statusById();
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(waiting[ids[i]], i < limit ? "connecting" : "connecting queued") << i;

    // The last job is cancelled while it waits; then a running one is cancelled, and the first
    // waiting job takes its place.
    expectJson(postJson("/api/cancel-receive", "{\"id\":\"" + ids[jobs - 1] + "\"}"), 200,
               "{\"status\":\"cancelled\"}");
    // Cancelling a running job is what frees a place. The waiting job was cancelled first, so that
    // by now a single candidate is left.
    expectJson(postJson("/api/cancel-receive", "{\"id\":\"" + ids[0] + "\"}"), 200, "{\"status\":\"cancelled\"}");
    // The token belongs to the first job past the limit, so the queue moves up in the order the
    // links were pasted.
    EXPECT_EQ(nextJoin(std::chrono::seconds(20)), "t" + std::to_string(limit));
    // One place became free and one worker started; the job cancelled while waiting does not
    // connect afterwards.
    EXPECT_EQ(nextJoin(std::chrono::milliseconds(500)), "");
    auto status = statusById();
    EXPECT_EQ(status[ids[0]], "cancelled");
    EXPECT_EQ(status[ids[jobs - 1]], "cancelled");
    // The mark " queued" is gone now that its worker has started. The status itself was
    // "connecting" before and stays so.
    EXPECT_EQ(status[ids[limit]], "connecting");
    EXPECT_EQ(status[ids[1]], "connecting");
    // Cancelled jobs stay in the list, so the count is still the number of links pasted.
    EXPECT_EQ(agent->downloads().listDownloads().size(), static_cast<std::size_t>(jobs));
}

}  // namespace
}  // namespace oskelo
