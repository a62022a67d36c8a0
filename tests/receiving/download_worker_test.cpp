// The download worker against a scripted signaling server with a real sending peer, on
// loopback (run inside a network namespace with OSKELO_TEST_ALLOW_LOOPBACK=1).

#ifdef _WIN32
#include "platform/windows/utf16_windows.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>

#include "core/folder_files.h"
#include "receiving/download_texts.h"
#include "support/raw_ws_server.h"
#include "worker_fixture.h"

namespace oskelo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The comparison is case-sensitive and looks at the end of the name, so "notes.PART_" does not
// count. It serves tests that do not compare the whole folder listing.
bool hasPartFile(const std::vector<std::string>& names) {
    for (auto& n : names)
        if (n.ends_with(".part")) return true;
    return false;
}

class FileSizes : public ::testing::TestWithParam<std::size_t> {};

// One full download from join to release, checked on both sides: first the job's fields and the
// file on disk, then the messages and headers the scripted server recorded, then the status lines.
TEST_P(FileSizes, ArriveWhole) {
    const std::size_t size = GetParam();
    ScriptedShare::Options o;
    o.fileName = "data.bin";
    o.content = makeContent(size, static_cast<std::uint32_t>(size));
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());

    auto job = rx.start();
    ASSERT_TRUE(job);
    DownloadJob j = rx.finish(job, 120s);
    EXPECT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(j.Error, "");
    EXPECT_EQ(j.FileName, "data.bin");
    EXPECT_EQ(j.FileSize, static_cast<std::int64_t>(size));
    EXPECT_EQ(j.Received, static_cast<std::int64_t>(size));
    // Compared as paths, not as strings, so that a different separator on Windows makes no
    // difference.
    EXPECT_EQ(fs::path(j.SavedPath), fs::path(rx.downloadDir()) / "data.bin");
    EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(o.content));
    // The whole listing is compared, so a leftover "data.bin.part" would fail here too.
    EXPECT_EQ(rx.entries(), std::vector<std::string>{"data.bin"});

    // The job can be finished before the server has recorded the release, so the test waits for it
    // and takes the list of messages only afterwards.
    EXPECT_TRUE(waitUntil([&] { return share.got("release"); }, 5s));
    auto msgs = share.received();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].Type, "join");
    EXPECT_EQ(msgs[0].Slug, "slug1");
    EXPECT_EQ(msgs[0].Token, "tok1");
    EXPECT_TRUE(share.got("answer"));
    EXPECT_EQ(share.sender()->startRequests(), 1);
    EXPECT_EQ(share.header("Origin"), ReceiverAgent::kBaseURL);
    EXPECT_EQ(share.header("User-Agent"), "Mozilla/5.0 Oskelo-Agent-Receiver/1.0");

    auto st = rx.statuses();
    // At least two entries, so that front() and back() below are different lines: the start of the
    // download and the return to idle.
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(st.front(), "● Загрузка: data.bin");
    EXPECT_EQ(st.back(), "● Онлайн: готов к работе");
}

// Size 0 must still produce a file. 65536 bytes fill exactly one of the sender's messages (1 MiB
// goes out as 16), while 65537 needs a second message that carries a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, FileSizes, ::testing::Values(0, 1, 65536, 65537));

TEST(DownloadWorker, FiftyMebibytesArriveWhole) {
    ScriptedShare::Options o;
    // 50 << 20 is 52428800 bytes, 800 messages of 64 KiB, against at most two in the sizes above.
    o.content = makeContent(50 << 20, 50);
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    auto job = rx.start();
    ASSERT_TRUE(job);
    DownloadJob j = rx.finish(job, 180s);
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(j.Received, 50 << 20);
    EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(o.content));
    EXPECT_FALSE(hasPartFile(rx.entries()));
}

TEST(DownloadWorker, ExistingNameIsKeptAndTheNextFreeNameUsed) {
    ScriptedShare::Options o;
    o.fileName = "report.pdf";
    o.content = makeContent(100000);
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    fs::create_directories(rx.downloadDir());
    // The temporary stream is closed at the end of this statement, so "old" is on disk before the
    // download starts and the name is really taken.
    std::ofstream(fs::path(rx.downloadDir()) / "report.pdf") << "old";

    DownloadJob j = rx.finish(rx.start());
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(fs::path(j.SavedPath).filename(), "report_(1).pdf");
    EXPECT_EQ(test::readFile(j.SavedPath), o.content);
    EXPECT_EQ(test::readFile(fs::path(rx.downloadDir()) / "report.pdf"), "old");
    EXPECT_EQ(rx.entries(), (std::vector<std::string>{"report.pdf", "report_(1).pdf"}));
}

// The partial suffix is recognised in upper case as well. If the finished file kept it, the
// clean-up could take it for a leftover, so the listing is checked again after cleanupPartFiles.
TEST(DownloadWorker, APartialFileNameIsSavedWithAnUnderscoreAndSurvivesTheCleanUp) {
    ScriptedShare::Options o;
    o.fileName = "notes.PART";
    o.content = makeContent(70000);
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    DownloadJob j = rx.finish(rx.start());
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(fs::path(j.SavedPath).filename(), "notes.PART_");
    cleanupPartFiles({rx.downloadDir()});  // what the next start does
    EXPECT_EQ(rx.entries(), std::vector<std::string>{"notes.PART_"});
    EXPECT_EQ(test::readFile(j.SavedPath), o.content);
}

// The wanted name is free when the download starts and taken when it ends. The worker must
// therefore settle the final name at the end, without overwriting, and not rely on what it found
// at the start.
TEST(DownloadWorker, AFileCreatedDuringTheDownloadIsNeverReplaced) {
    ScriptedShare::Options o;
    o.fileName = "x.bin";
    o.content = makeContent(2 << 20);
    // 2 MiB is 32 messages; at 2 ms each the transfer is stretched to about 64 ms, during which
    // the other file is created.
    o.sender.pacing = 2ms;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    auto job = rx.start();
    // Bytes have arrived, so the worker is past its first look at the folder. Created any earlier,
    // "x.bin" would just be an existing name, which is another test's case.
    ASSERT_TRUE(waitUntil([&] { return rx.snapshot(job).Received > 0; }, 30s));
    std::ofstream(fs::path(rx.downloadDir()) / "x.bin") << "mine";
    DownloadJob j = rx.finish(job, 60s);
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(fs::path(j.SavedPath).filename(), "x_(1).bin");
    EXPECT_EQ(test::readFile(fs::path(rx.downloadDir()) / "x.bin"), "mine");
    EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(o.content));
    EXPECT_FALSE(hasPartFile(rx.entries()));
}

// Two agents want "same.bin" in one folder at once. Which of them gets the plain name depends on
// timing, so the test asks only that the paths differ and that each job's path holds its own
// content.
TEST(DownloadWorker, TwoDownloadsOfOneNameNeverShareAFile) {
    ScriptedShare::Options o;
    o.fileName = "same.bin";
    o.sender.pacing = 2ms;  // both run at the same time
    o.content = makeContent(1 << 20, 1);
    ScriptedShare a(o);
    o.content = makeContent(1 << 20, 2);
    ScriptedShare b(o);
    ReceiverAgent rxA(a.url());
    ReceiverAgent rxB(b.url(), rxA.downloadDir());  // the same download folder

    auto ja = rxA.start();
    auto jb = rxB.start();
    DownloadJob da = rxA.finish(ja, 60s);
    DownloadJob db = rxB.finish(jb, 60s);
    ASSERT_EQ(da.Status, "done") << da.Error;
    ASSERT_EQ(db.Status, "done") << db.Error;
    EXPECT_NE(da.SavedPath, db.SavedPath);
    // The digests come from makeContent called again with the same arguments, because o.content
    // now holds the second content only. This relies on makeContent giving the same bytes for the
    // same arguments.
    EXPECT_EQ(sha256OfFile(da.SavedPath), sha256Hex(makeContent(1 << 20, 1)));
    EXPECT_EQ(sha256OfFile(db.SavedPath), sha256Hex(makeContent(1 << 20, 2)));
    EXPECT_EQ(rxA.entries(), (std::vector<std::string>{"same.bin", "same_(1).bin"}));
}

// Names from the server are outside input: whatever they say, the file lands in the folder.
class SenderNames : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The pair holds the name the server reports and the name expected on disk. The job keeps the
// first for display, and only the saved path uses the reduced one.
TEST_P(SenderNames, StayInsideTheDownloadFolder) {
    auto [name, saved] = GetParam();
    ScriptedShare::Options o;
    o.fileName = name;
    o.content = "payload";
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    DownloadJob j = rx.finish(rx.start());
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(j.FileName, name);  // the job shows the name as reported
    EXPECT_EQ(fs::path(j.SavedPath), fs::path(rx.downloadDir()) / saved);
    EXPECT_EQ(test::readFile(j.SavedPath), "payload");
    // Nothing beside the download folder in its parent.
    std::vector<std::string> beside;
    // This lists the parent of the download folder: a name such as "../x" that got through would
    // leave an entry "x" here next to "downloads".
    for (auto& e : fs::directory_iterator(rx.tmp())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"downloads"});
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, SenderNames,
    ::testing::Values(std::pair<std::string, std::string>{"../x", "x"},
                      std::pair<std::string, std::string>{"..\\..\\x.txt", "x.txt"},
                      std::pair<std::string, std::string>{"C:evil", "evil"},
                      std::pair<std::string, std::string>{"/etc/passwd", "passwd"},
                      std::pair<std::string, std::string>{"a/b/c.txt", "c.txt"},
#ifdef _WIN32
                      // Windows would drop a final dot: it becomes "_".
                      std::pair<std::string, std::string>{"..", "._"},
#else
                      std::pair<std::string, std::string>{"..", "._(1)."},
#endif
                      std::pair<std::string, std::string>{"", "downloaded_file"},
                      std::pair<std::string, std::string>{"bell\a\ttab\n.txt", "bell__tab_.txt"}));

// What the server does wrong, and the job's error text: the download ends with nothing in the
// folder (no partial file left behind).
struct ServerFault {
    // Becomes part of the test's name through the generator below, so it must be unique and made
    // of characters GoogleTest accepts there.
    const char* name;
    // A plain function pointer, so the lambdas in the list must capture nothing.
    void (*script)(ScriptedShare::Options&);
    const char* error;
};

class ServerFaults : public ::testing::TestWithParam<ServerFault> {};

TEST_P(ServerFaults, EndInErrorWithNothingSaved) {
    ScriptedShare::Options o;
    // The script changes the options before the share is built from them; it has to stay above the
    // next line to take effect.
    GetParam().script(o);
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    DownloadJob j = rx.finish(rx.start());
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, GetParam().error);
    EXPECT_TRUE(rx.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    DownloadWorker, ServerFaults,
    ::testing::Values(
        ServerFault{"UnknownShareTakesTheServersText",
                    [](ScriptedShare::Options& o) { o.refuseWith = "файл не найден"; },
                    "файл не найден"},
        ServerFault{"ConnectionLostAfterJoinedRemovesThePartialFile",
                    [](ScriptedShare::Options& o) {
                        o.content = "x";
                        // The file is already announced when the connection drops, so the job must
                        // also clear away what it had begun in the folder.
                        o.dropAfterJoined = true;
                    },
                    "соединение с сервером прервано"},
        ServerFault{"UndecodableMessageEndsTheDownload",
                    [](ScriptedShare::Options& o) {
                        // The size is a JSON string where a number is expected. The job does not
                        // go on with a guessed size: it ends with the same text as a lost
                        // connection.
                        o.rawAfterJoin = R"({"type":"joined","file_name":"a","file_size":"12"})";
                    },
                    "соединение с сервером прервано"}),
    [](const ::testing::TestParamInfo<ServerFault>& i) { return std::string(i.param.name); });

TEST(DownloadWorker, CancelWhileWaitingForTheSender) {
    ScriptedShare::Options o;
    // With the join left unanswered, the worker stays between sending "join" and learning the
    // file's name and size.
    o.answerJoin = false;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    auto job = rx.start();
    // Seeing the join at the server proves that the connection is up, so the cancel hits the wait
    // for the answer and not the dial.
    ASSERT_TRUE(waitUntil([&] { return share.got("join"); }, 10s));
    ASSERT_TRUE(rx.agent().downloads().cancelDownload(job->ID));
    DownloadJob j = rx.finish(job, 10s);
    EXPECT_EQ(j.Status, "cancelled");
    EXPECT_EQ(j.Error, "Отменено пользователем");
    EXPECT_TRUE(waitUntil([&] { return share.ended(); }, 5s)) << "connection left open";
    // Checked after the connection has ended, when no more messages can come, so it needs no wait
    // of its own.
    EXPECT_TRUE(share.got("release"));
    EXPECT_TRUE(rx.entries().empty());
}

// A sender that does not come through: after its wait the download ends in "error" with what
// did not happen, the connection is closed and the partial file, there while it waited, is gone.
struct SenderWait {
    const char* name;
    void (*script)(ScriptedShare::Options&);
    // First the wait for the offer, then the wait for the connection. Each case gives 1 s to the
    // wait under test and 60 s to the other; as finish() is given 20 s, the wrong wait cannot make
    // the test pass.
    DownloadWaits waits;
    const char* error;
    bool neverConnected;  // the offer came and the connection never did
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it the
// struct would be shown as raw bytes.
void PrintTo(const SenderWait& w, std::ostream* os) { *os << w.name; }

class SenderWaits : public ::testing::TestWithParam<SenderWait> {};

TEST_P(SenderWaits, EndInErrorWithNothingSaved) {
    ScriptedShare::Options o;
    o.fileName = "wait.bin";
    o.content = "x";
    GetParam().script(o);
    ScriptedShare share(o);
    ReceiverAgent rx(share.url(), "", GetParam().waits);
    auto job = rx.start();
    ASSERT_TRUE(job);
    // Must come before finish(): once the partial file has been seen, the empty folder at the end
    // proves a removal and not merely that nothing was ever created.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(fs::path(rx.downloadDir()) / "wait.bin.part"); }, 5s));
    DownloadJob j = rx.finish(job, 20s);
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, GetParam().error);
    EXPECT_EQ(j.NeverConnected, GetParam().neverConnected);
    // The JSON carries the key only when the flag is true, so the mere presence of its name is
    // compared with the expected flag.
    EXPECT_EQ(downloadJobJson(j).find("never_connected") != std::string::npos, GetParam().neverConnected);
    EXPECT_EQ(j.FileName, "wait.bin");
    EXPECT_TRUE(rx.entries().empty());
    EXPECT_TRUE(waitUntil([&] { return share.ended(); }, 5s)) << "connection left open";
    EXPECT_EQ(rx.statuses().back(), "● Онлайн: готов к работе");
}

INSTANTIATE_TEST_SUITE_P(
    DownloadWorker, SenderWaits,
    ::testing::Values(
        SenderWait{"NoOfferAfterJoined", [](ScriptedShare::Options& o) { o.senderComes = false; },
                   DownloadWaits{1s, 60s}, "отправитель не ответил", false},
        SenderWait{"NoConnectionAfterTheOffer",
                   [](ScriptedShare::Options& o) { o.sender.shareCandidates = false; },
                   DownloadWaits{60s, 1s}, "не удалось соединиться с отправителем", true}),
    [](const ::testing::TestParamInfo<SenderWait>& i) { return std::string(i.param.name); });

// Once the offer is in and the peers have connected, a transfer may last longer than both waits.
TEST(DownloadWorker, WaitsDoNotEndAConnectedTransfer) {
    ScriptedShare::Options o;
    o.content = makeContent(1 << 20);  // 16 messages, 3.2 s at this pace
    o.sender.pacing = 200ms;
    ScriptedShare share(o);
    // Both waits run out after 2 s, while the paced transfer takes about 16 x 200 ms = 3.2 s. A
    // wait still counting after the connection would break the job midway.
    ReceiverAgent rx(share.url(), "", DownloadWaits{2s, 2s});
    DownloadJob j = rx.finish(rx.start(), 30s);
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(o.content));
}

// A download cancelled while it waits for the offer stays cancelled once its wait has passed.
TEST(DownloadWorker, CancelledWhileWaitingForTheOfferStaysCancelled) {
    ScriptedShare::Options o;
    o.senderComes = false;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url(), "", DownloadWaits{1s, 1s});
    auto job = rx.start();
    // "downloading" is reached although no offer comes, so the job is now inside its 1 s wait for
    // the offer when it is cancelled.
    ASSERT_TRUE(waitUntil([&] { return rx.snapshot(job).Status == "downloading"; }, 10s));
    ASSERT_TRUE(rx.agent().downloads().cancelDownload(job->ID));
    rx.finish(job, 10s);
    // Taken after the job has ended and before the pause, as the reference for the last check: a
    // wait that still fired would add a status line or change the job's error.
    const auto statuses = rx.statuses();
    // 1.5 s is longer than the 1 s wait, so the wait's end falls within the pause.
    std::this_thread::sleep_for(1500ms);
    DownloadJob j = rx.snapshot(job);
    EXPECT_EQ(j.Status, "cancelled");
    EXPECT_EQ(j.Error, "Отменено пользователем");
    EXPECT_EQ(rx.statuses(), statuses) << "a wait went on after the cancel";
}

TEST(DownloadWorker, CancelMidTransferLeavesNoFile) {
    ScriptedShare::Options o;
    o.fileName = "big.bin";
    o.content = makeContent(8 << 20);
    // 8 MiB is 128 messages; at 5 ms each they take about 640 ms, which leaves time to cancel in
    // the middle.
    o.sender.pacing = 5ms;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    auto job = rx.start();
    // 256 << 10 is 262144 bytes, exactly four messages. The comparison is strict, so the fifth has
    // to be counted as well before the test goes on.
    ASSERT_TRUE(waitUntil([&] { return rx.snapshot(job).Received > (256 << 10); }, 30s));
    EXPECT_TRUE(fs::exists(fs::path(rx.downloadDir()) / "big.bin.part"));
    ASSERT_TRUE(rx.agent().downloads().cancelDownload(job->ID));
    DownloadJob j = rx.finish(job, 10s);
    EXPECT_EQ(j.Status, "cancelled");
    EXPECT_TRUE(waitUntil([&] { return share.got("release"); }, 5s));
    EXPECT_TRUE(rx.entries().empty());
    // A second cancel finds the job finished.
    auto again = rx.agent().downloads().cancelDownload(job->ID);
    // Asserted, not just expected, because error() is read next and has a meaning only for a
    // failed result.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "загрузка уже завершена");
}

TEST(DownloadWorker, SenderGoneMidTransferEndsInError) {
    ScriptedShare::Options o;
    o.content = makeContent(16 << 20);
    // The sender breaks off after 1 MiB of 16, so the end of the file cannot have been reached.
    o.sender.abortAfter = 1 << 20;
    o.sender.pacing = 1ms;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    DownloadJob j = rx.finish(rx.start(), 40s);
    EXPECT_EQ(j.Status, "error");
    // The state in which the broken connection is first noticed depends on timing, so both texts
    // are accepted.
    EXPECT_TRUE(j.Error == "обрыв Oskelo-канала (disconnected)" ||
                j.Error == "обрыв Oskelo-канала (failed)")
        << j.Error;
    // Shows that the break came after data had flowed, not while connecting.
    EXPECT_GT(j.Received, 0);
    EXPECT_TRUE(rx.entries().empty());
}

// Plays the server frame by frame. In both cases it sends one frame that must end the session and
// then leaves the socket open, so the worker has to finish the job and close the connection by
// itself.
TEST(DownloadWorker, ServerThatClosesButKeepsTheConnectionEndsTheJob) {
    struct Case {
        const char* name;
        // 0x8 is a WebSocket close frame, whose payload starts with the code in network byte
        // order: 0x03E8 is 1000. 0x1 is a text frame, which must be valid UTF-8; the byte 0xC0
        // never is.
        int opcode;
        std::string payload;
    } cases[] = {
        {"close 1000", 0x8, std::string("\x03\xE8", 2)},
        {"text with invalid UTF-8", 0x1, "{\"type\":\"joined\",\"file_name\":\"\xC0\"}"},
    };
    // A new server and a new agent for each case, so that nothing carries over from the one
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsServer raw;
        ReceiverAgent rx(raw.url());
        auto job = rx.start();
        ASSERT_TRUE(job);
        auto peer = raw.accept();
        ASSERT_TRUE(peer);
        // The join is read first, so the faulty frame arrives in an established session and not
        // during the handshake.
        auto join = peer->readFrame(5s);
        ASSERT_TRUE(join);
        EXPECT_NE(join->payload.find("\"join\""), std::string::npos) << join->payload;
        ASSERT_TRUE(peer->sendFrame(c.opcode, c.payload));
        DownloadJob j = rx.finish(job, 10s);
        EXPECT_EQ(j.Status, "error");
        EXPECT_EQ(j.Error, "соединение с сервером прервано");
        // `peer` is still held here and has not closed anything, so the close seen is the client's
        // own.
        EXPECT_TRUE(peer->waitClientClosed(5s));
        EXPECT_TRUE(rx.entries().empty());
    }
}

// The sender closes its channel halfway and keeps its connection: the download ends at once.
TEST(DownloadWorker, ChannelClosedBeforeEOFEndsInError) {
    ScriptedShare::Options o;
    o.content = makeContent(16 << 20);
    o.sender.closeChannelAfter = 1 << 20;
    o.sender.pacing = 1ms;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    // 15 s, against 40 s for a vanished sender: a closed channel is reported directly and does not
    // depend on noticing that the peer is silent.
    DownloadJob j = rx.finish(rx.start(), 15s);
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, "обрыв Oskelo-канала (closed)");
    EXPECT_GT(j.Received, 0);
    EXPECT_TRUE(rx.entries().empty());
    EXPECT_EQ(rx.statuses().back(), "● Онлайн: готов к работе");
}

// A sender that opens a second channel and sends other bytes, an "EOF" and a close on it: the
// file comes whole from the channel that opened first, the only one asked.
TEST(DownloadWorker, ALaterChannelIsIgnored) {
    ScriptedShare::Options o;
    o.content = makeContent(3 << 20, 3);
    o.sender.decoyChannel = true;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    DownloadJob j = rx.finish(rx.start(), 60s);
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(j.Received, 3 << 20);
    EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(o.content));
    // Without this check the test would also pass if the second channel had never sent its bytes.
    EXPECT_TRUE(share.sender()->decoySent()) << "the second channel carried nothing";
    EXPECT_EQ(share.sender()->startRequests(), 1);
    EXPECT_EQ(rx.entries(), std::vector<std::string>{"file.bin"});
}

TEST(DownloadWorker, RepeatedJoinedLeavesOneFile) {
    ScriptedShare::Options o;
    o.fileName = "twice.txt";
    o.content = makeContent(200000);
    // The server announces the file twice. Preparing a second target for it would show up as
    // "twice_(1).txt" or a leftover partial file in the listing below.
    o.joinedTimes = 2;
    ScriptedShare share(o);
    ReceiverAgent rx(share.url());
    DownloadJob j = rx.finish(rx.start());
    ASSERT_EQ(j.Status, "done") << j.Error;
    EXPECT_EQ(test::readFile(j.SavedPath), o.content);
    EXPECT_EQ(rx.entries(), std::vector<std::string>{"twice.txt"});
}

TEST(DownloadWorker, UnreachableServer) {
    // Nothing listens on this port, so the connection fails before any message is exchanged.
    const int port = unusedLoopbackPort();
    ReceiverAgent rx("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    DownloadJob j = rx.finish(rx.start());
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, "не удалось подключиться к сигнальному серверу");
}

TEST(DownloadWorker, CancelAbandonsTheDial) {
    SilentTcpServer silent;  // accepts and never answers the handshake
    ReceiverAgent rx("ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws");
    auto job = rx.start();
    // The silent server gives no sign to wait for, so a short pause lets the worker get into the
    // handshake.
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rx.agent().downloads().cancelDownload(job->ID));
    DownloadJob j = rx.finish(job, 10s);
    // The cancel must break the handshake off and not sit out a timeout. finish() is given 10 s,
    // more than these 3 s, so a slow end is reported here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(j.Status, "cancelled");
    EXPECT_EQ(j.Error, "Отменено пользователем");
}

TEST(DownloadWorker, FolderThatCannotHoldFiles) {
    ScriptedShare::Options o;
    o.content = "x";
    ScriptedShare share(o);
    TempDir tmp;
    std::ofstream(tmp.path() / "plain-file") << "x";
    // A folder below a plain file can be neither created nor written to, even by root.
    ReceiverAgent rx(share.url(), (tmp.path() / "plain-file" / "downloads").string());
    DownloadJob j = rx.finish(rx.start());
    EXPECT_EQ(j.Status, "error");
#ifdef _WIN32
    // Windows tells of the path, in the system's own words, not of the file in its way.
    EXPECT_EQ(j.Error, "не удалось создать файл на диске: " + win::systemErrorText(ERROR_PATH_NOT_FOUND));
#else
    EXPECT_EQ(j.Error, "не удалось создать файл на диске: Not a directory");
#endif
}

#ifndef _WIN32
// A full disk: run in a mount namespace of its own on a 1 MiB tmpfs (needs root). Linux only: a
// Windows program under Wine can make no mount namespace, nor start the Linux program that would.
TEST(DownloadWorker, FullDiskEndsInErrorAndKeepsItsText) {
    // The test runs in two roles. Without this variable it mounts a small disk and starts its own
    // program again; with it, it is that second run and does the download.
    const char* dir = std::getenv("OSKELO_TEST_FULL_DISK_DIR");
    if (dir == nullptr) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs of its own";
        TempDir mnt;
        // The mount lives in the child's own namespace and goes away with it. With "exec" the exit
        // status is the test program's, and "&&" lets a failed mount show as a failure. The
        // program's path is resolved here, because inside the shell /proc/self/exe would name the
        // shell.
        std::string cmd = "unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs " + mnt.str() +
                          " && OSKELO_TEST_FULL_DISK_DIR=" + mnt.str() + " exec " +
                          fs::read_symlink("/proc/self/exe").string() +
                          " --gtest_filter=DownloadWorker.FullDiskEndsInErrorAndKeepsItsText'";
        int rc = std::system(cmd.c_str());
        // std::system returns a wait status, so WEXITSTATUS means something only after a normal
        // exit.
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 0) << "the run on the small disk failed (output above)";
        // The first run stops here; what follows is for the run on the small disk.
        return;
    }
    ScriptedShare::Options o;
    // Four times the size of the 1 MiB disk, so writing must fail partway.
    o.content = makeContent(4 << 20);
    ScriptedShare share(o);
    ReceiverAgent rx(share.url(), (fs::path(dir) / "downloads").string());
    DownloadJob j = rx.finish(rx.start(), 30s);
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, "ошибка записи на диск: No space left on device");
    EXPECT_LT(j.Received, 4 << 20);
    // The partial file must be removed after the failed write too, or it would go on filling the
    // disk.
    EXPECT_TRUE(rx.entries().empty());
}
#endif

}  // namespace
}  // namespace oskelo::test
