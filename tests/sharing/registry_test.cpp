// The shared-file registry over a real session: registration tests, answer pairing, the queue's
// capacity, unregistration, deletion and the listing.
#include <regex>

#include "base/utf8_path.h"
#include "sharing/registration_state.h"
#include "sharing_session.h"

namespace oskelo::test {
namespace {

namespace fs = std::filesystem;

using RegistryTest = SharingSession;

// Everything is on disk before the session starts, so the initial scan has to find it. Of five
// files and a folder, two qualify. The partial suffix is matched without regard to case and only
// at the end of the name: "Report.PART" and "upload.part" are skipped, while "report.part.txt" is
// shared. Empty files and directories send no request at all.
TEST_F(RegistryTest, ScanSharesOnlyCompleteNonPartialFiles) {
    writeFile(watch / "Report.PART", "partial");
    writeFile(watch / "upload.part", "partial");
    writeFile(watch / "empty.txt", "");
    writeFile(watch / "report.part.txt", "kept");
    writeFile(watch / pathFromUtf8("отчёт.pdf"), std::string(1024, 'x'));
    fs::create_directory(watch / "folder");
    startSession();

    ASSERT_TRUE(server->waitCount("register", 2));
    ASSERT_TRUE(waitShared("report.part.txt"));
    ASSERT_TRUE(waitShared("отчёт.pdf"));
    std::this_thread::sleep_for(800ms);  // anything else would have gone out by now
    const auto regs = server->ofType("register");
    ASSERT_EQ(regs.size(), 2u);
    for (const auto& r : regs) {
        if (r.fileName == "отчёт.pdf") {
            EXPECT_EQ(r.fileSize, 1024);
            EXPECT_EQ(r.raw, "{\"type\":\"register\",\"file_name\":\"отчёт.pdf\",\"file_size\":1024}\n");
        }
    }
    EXPECT_EQ(sharedCount(), 2u);
}

TEST_F(RegistryTest, RecordCarriesLinkQrClipboardAndCallback) {
    makeAgent("https://share.example//");
    startSession(false);
    writeFile(watch / "a.txt", "hello");
    // The request must have arrived before it is answered, because an answer that finds no request
    // waiting is dropped.
    ASSERT_TRUE(server->waitCount("register", 1));
    server->answer("ab", "t1");
    ASSERT_TRUE(waitShared("a.txt"));
    // Written only once a.txt is shared, which fixes the order that the clipboard, callback and
    // last-link checks below rely on.
    writeFile(watch / "b.txt", "hello");
    ASSERT_TRUE(server->waitCount("register", 2));
    // Sent as raw JSON to leave out the slug and to carry relay servers. The first entry has no
    // username or credential, which must come out as empty strings.
    server->send(R"({"type":"registered","token":"t2","ice_servers":[)"
                 R"({"urls":["stun:stun.example:3478"]},)"
                 R"({"urls":["turn:turn.example:3478","turns:turn.example:5349"],"username":"u","credential":"p"}]})");
    ASSERT_TRUE(waitShared("b.txt"));
    {
        auto b = agent->registry().findFileByToken("t2");
        ASSERT_EQ(b->IceServers.size(), 2u);
        EXPECT_EQ(b->IceServers[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
        EXPECT_EQ(b->IceServers[0].credential, "");
        EXPECT_EQ(b->IceServers[1].urls.size(), 2u);
        EXPECT_EQ(b->IceServers[1].username, "u");
        EXPECT_EQ(b->IceServers[1].credential, "p");
        // The servers belong to one answer: those that came with t2 must not show up on the
        // earlier record.
        EXPECT_TRUE(agent->registry().findFileByToken("t1")->IceServers.empty());
    }

    auto a = agent->registry().findFileByToken("t1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Path, (watch / "a.txt").string());
    EXPECT_EQ(a->Size, 5);
    EXPECT_EQ(a->Link, "https://share.example/ab/?token=t1");
    EXPECT_FALSE(a->QRCodePNG.empty());
    EXPECT_EQ(agent->registry().findFileByToken("t2")->Link, "https://share.example/?token=t2");
    EXPECT_EQ(agent->registry().lastLink(), "https://share.example/?token=t2");
    EXPECT_EQ(clipboard->all(), (std::vector<std::string>{"https://share.example/ab/?token=t1",
                                                           "https://share.example/?token=t2"}));
    std::lock_guard lk(cbMu);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0], a);
    EXPECT_EQ(counts.front(), 0);  // the session's start
    EXPECT_EQ(counts.back(), 2);
}

// Answers carry no file name, so pairing rests on order alone: the oldest waiting request takes
// the next answer.
TEST_F(RegistryTest, AnswersPairWithRequestsInWriteOrder) {
    startSession(false);
    {
        // An answer with nothing queued changes nothing.
        server->answer("x", "stray");
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(sharedCount(), 0u);
    }
    for (const char* n : {"one.txt", "two.txt", "three.txt"}) writeFile(watch / n, n);
    ASSERT_TRUE(server->waitCount("register", 3));
    // The three files may be picked up in any order, so expected names come from the requests as
    // received, not from the order of writing.
    const auto regs = server->ofType("register");
    for (std::size_t i = 0; i < regs.size(); ++i) server->answer("", "tok" + std::to_string(i));
    ASSERT_TRUE(server->waitFor([&] { return sharedCount() == 3; }));
    for (std::size_t i = 0; i < regs.size(); ++i)
        EXPECT_EQ(agent->registry().findFileByToken("tok" + std::to_string(i))->Name, regs[i].fileName);
    // Had the early answer been kept, it would have gone to the first request and shifted each
    // later token by one file.
    EXPECT_FALSE(agent->registry().findFileByToken("stray"));
}

// A request keeps its place in the queue even when its file disappears. If the place were given up
// on removal, or the answer not consumed, later tokens would go to the wrong files.
TEST_F(RegistryTest, FileGoneAtAnswerUsesUpTheAnswer) {
    startSession(false);
    writeFile(watch / "gone.txt", "soon gone");
    ASSERT_TRUE(server->waitCount("register", 1));
    fs::remove(watch / "gone.txt");
    std::this_thread::sleep_for(100ms);
    server->answer("", "t-gone");
    writeFile(watch / "next.txt", "next");
    ASSERT_TRUE(server->waitCount("register", 2));
    server->answer("", "t-next");
    ASSERT_TRUE(waitShared("next.txt"));
    EXPECT_EQ(agent->registry().findFileByToken("t-next")->Name, "next.txt");
    EXPECT_FALSE(agent->registry().findFileByToken("t-gone"));
    EXPECT_EQ(sharedCount(), 1u);
    // The file never became shared, so its removal is not reported to the server.
    EXPECT_TRUE(server->ofType("unregister").empty());
}

// With 130 files waiting, 100 requests go out and the rest are held back. Each answer frees one
// place, so 30 answers release the last 30 requests.
TEST_F(RegistryTest, AtMostOneHundredRequestsOutstanding) {
    for (int i = 0; i < 130; ++i) writeFile(watch / ("f" + std::to_string(i)), "data");
    startSession(false);
    ASSERT_TRUE(server->waitCount("register", 100));
    // The wait above ends at the hundredth request; this pause gives a request beyond the limit
    // time to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server->ofType("register").size(), 100u);
    for (int i = 0; i < 30; ++i) server->answer("", "a" + std::to_string(i));
    ASSERT_TRUE(server->waitCount("register", 130));
    for (int i = 30; i < 130; ++i) server->answer("", "a" + std::to_string(i));
    ASSERT_TRUE(server->waitFor([&] { return sharedCount() == 130; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->ofType("register").size(), 130u);
}

TEST_F(RegistryTest, RequestLeftUnansweredByADroppedConnectionIsMadeAgain) {
    writeFile(watch / "a.txt", "a");
    startSession(false);
    ASSERT_TRUE(server->waitCount("register", 1));
    // Keeps the old connection reachable, since accepting the next one replaces server and its
    // count of requests starts again from zero.
    auto first = server;
    first->drop();
    acceptConnection(false);
    ASSERT_TRUE(server->waitCount("register", 1));
    server->answer("", "second");
    ASSERT_TRUE(waitShared("a.txt"));
    EXPECT_EQ(fileNamed("a.txt")->Token, "second");
    first->answer("", "late");  // the old connection is gone; nothing pairs with it
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sharedCount(), 1u);
}

TEST_F(RegistryTest, UnregisterAndDeleteByToken) {
    writeFile(watch / "keep.txt", "keep");
    writeFile(watch / "del.txt", "delete me");
    writeFile(watch / "vanished.txt", "already gone");
    startSession();
    ASSERT_TRUE(server->waitFor([&] { return sharedCount() == 3; }));

    // Unknown token: an error, nothing sent.
    const Status unknown = agent->registry().deleteFileByToken("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "файл с таким токеном не найден");

    // The record is held across the deletion, so its token can still be read and its QR image seen
    // to be released.
    auto del = fileNamed("del.txt");
    ASSERT_TRUE(agent->registry().deleteFileByToken(del->Token));
    EXPECT_FALSE(fs::exists(watch / "del.txt"));
    EXPECT_FALSE(agent->registry().findFileByToken(del->Token));
    EXPECT_TRUE(del->QRCodePNG.empty());

    // A registered file already removed from disk (its event unregisters it too; either way the
    // delete succeeds or finds it gone).
    auto vanished = fileNamed("vanished.txt");
    // Waiting for the first message before removing the next file fixes the order checked below.
    // The total of two also shows that deleting by token does not unregister a second time when
    // the removal event arrives.
    ASSERT_TRUE(server->waitCount("unregister", 1));
    fs::remove(watch / "vanished.txt");
    ASSERT_TRUE(server->waitCount("unregister", 2));
    EXPECT_FALSE(agent->registry().findFileByToken(vanished->Token));

    // Unregistering an unknown path sends nothing.
    agent->registry().unregisterFile((watch / "never.txt").string());
    std::this_thread::sleep_for(100ms);
    const auto unregs = server->ofType("unregister");
    ASSERT_EQ(unregs.size(), 2u);
    EXPECT_EQ(unregs[0].token, del->Token);
    EXPECT_EQ(unregs[0].raw, "{\"type\":\"unregister\",\"token\":\"" + del->Token + "\"}\n");
    EXPECT_EQ(unregs[1].token, vanished->Token);
    EXPECT_EQ(sharedCount(), 1u);
    std::lock_guard lk(cbMu);
    EXPECT_EQ(counts.back(), 1);
}

// A missing file counts as deleted: the record is dropped and the server told. Only the stored
// path is tried, so the moved copy survives.
TEST_F(RegistryTest, DeleteOfAFileAlreadyGoneSucceeds) {
    writeFile(watch / "x.txt", "x");
    startSession();
    ASSERT_TRUE(waitShared("x.txt"));
    auto rec = fileNamed("x.txt");
    // Moving the watch folder itself makes the path vanish without an event for the entry.
    fs::rename(watch, root.path() / "moved");
    EXPECT_TRUE(agent->registry().deleteFileByToken(rec->Token));
    EXPECT_FALSE(agent->registry().findFileByToken(rec->Token));
    ASSERT_TRUE(server->waitCount("unregister", 1));
    EXPECT_TRUE(fs::exists(root.path() / "moved" / "x.txt"));
}

TEST_F(RegistryTest, ListsNewestFirstInDashboardForm) {
    startSession();
    EXPECT_TRUE(agent->registry().listFiles().empty());
    for (const char* n : {"1.txt", "2.txt", "3.txt"}) {
        writeFile(watch / n, n);
        // Waiting for each file before writing the next makes the order of addition certain.
        ASSERT_TRUE(waitShared(n));
    }
    const auto list = agent->registry().listFiles();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->Name, "3.txt");
    EXPECT_EQ(list[2]->Name, "1.txt");
    {
        // The download count is changed under the record's own mutex, which is released before the
        // JSON is built.
        std::lock_guard lk(list[0]->mu);
        list[0]->Downloads = 2;
    }
    const std::string json = sharedFileJson(*list[0]);
    // The size is 5 because each file contains its own name, and "3.txt" is five bytes. The time
    // may have up to nine fractional digits and ends in Z or a numeric offset, so the test passes
    // in any time zone.
    const std::regex form(
        "\\{\"name\":\"3\\.txt\",\"size\":5,\"slug\":\"s\\d+\",\"token\":\"t\\d+\","
        "\"link\":\"https://share\\.example/s\\d+/\\?token=t\\d+\",\"downloads\":2,"
        "\"added_at\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?(Z|[+-]\\d\\d:\\d\\d)\"\\}");
    EXPECT_TRUE(std::regex_match(json, form)) << json;
}

}  // namespace
}  // namespace oskelo::test
