// Downloads through the real oskelo-signal process, from a sending peer in this process or in a
// child process that the test kills. Loopback only (network namespace, OSKELO_TEST_ALLOW_LOOPBACK).
#include <cstdlib>
#include <iostream>

#include "signal_sender.h"
#include "support/processes.h"

namespace oskelo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SignalDownload, FilesOfEverySizeArriveWhole) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    SignalSender sender(server.wsURL(), server.httpURL());
    ASSERT_TRUE(sender.connected());
    struct File {
        std::string name;
        std::string content;
        SignalSender::Share share;
    };
    std::vector<File> files;
    for (std::size_t size : {0, 1, 65536, 65537, 3 << 20}) {
        File f{"f" + std::to_string(size) + ".bin", makeContent(size, static_cast<std::uint32_t>(size)), {}};
        auto s = sender.add(f.name, f.content);
        ASSERT_TRUE(s);
        f.share = *s;
        files.push_back(std::move(f));
    }
    sender.start();

    ReceiverAgent rx(server.wsURL());
    for (auto& f : files) {
        DownloadJob j = rx.finish(rx.start(f.share.link), 60s);
        ASSERT_EQ(j.Status, "done") << f.name << ": " << j.Error;
        EXPECT_EQ(j.Slug, f.share.slug);
        EXPECT_EQ(j.FileName, f.name);
        EXPECT_EQ(j.FileSize, static_cast<std::int64_t>(f.content.size()));
        EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(f.content)) << f.name;
    }
    // The same share once more: the free numbered name.
    DownloadJob again = rx.finish(rx.start(files[1].share.link), 60s);
    ASSERT_EQ(again.Status, "done") << again.Error;
    EXPECT_EQ(fs::path(again.SavedPath).filename(), "f1_(1).bin");
    for (auto& n : rx.entries()) EXPECT_FALSE(n.ends_with(".part")) << n;
    EXPECT_EQ(rx.entries().size(), files.size() + 1);
}

TEST(SignalDownload, UnknownShareGetsTheServersText) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    ReceiverAgent rx(server.wsURL());
    DownloadJob j = rx.finish(rx.start(server.httpURL() + "/nope/?token=unknown"));
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, "файл не найден или больше не раздаётся");
    EXPECT_TRUE(rx.entries().empty());
}

// The sharing side as a child process: OSKELO_TEST_SENDER_WS names the server; it shares one
// file of 64 MiB, streamed slowly, prints "LINK <link>" and serves until it is killed.
TEST(SignalDownload, SenderChildProcess) {
    const char* ws = std::getenv("OSKELO_TEST_SENDER_WS");
    const char* base = std::getenv("OSKELO_TEST_SENDER_BASE");
    if (!ws || !base) GTEST_SKIP() << "runs only as the child of SenderKilledMidTransfer";
    TestSender::Options o;
    o.pacing = 2ms;
    SignalSender sender(ws, base, o);
    ASSERT_TRUE(sender.connected());
    auto share = sender.add("victim.bin", makeContent(64 << 20));
    ASSERT_TRUE(share);
    sender.start();
    std::cout << "LINK " << share->link << std::endl;
    std::this_thread::sleep_for(120s);
}

TEST(SignalDownload, SenderKilledMidTransfer) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    ChildProcess child;
    ChildOptions co;
    co.env = {{"OSKELO_TEST_SENDER_WS", server.wsURL()}, {"OSKELO_TEST_SENDER_BASE", server.httpURL()}};
    ASSERT_TRUE(child.start(selfExecutable(),
                            {"--gtest_filter=SignalDownload.SenderChildProcess"}, co));
    std::string link;
    while (auto line = child.readLine(20s)) {
        if (line->starts_with("LINK ")) {
            link = line->substr(5);
            break;
        }
    }
    ASSERT_FALSE(link.empty()) << "the sender child printed no link";

    ReceiverAgent rx(server.wsURL());
    auto job = rx.start(link);
    ASSERT_TRUE(waitUntil([&] { return rx.snapshot(job).Received > (1 << 20); }, 30s));
    child.kill();
    DownloadJob j = rx.finish(job, 40s);
    EXPECT_EQ(j.Status, "error");
    EXPECT_FALSE(j.NeverConnected) << "it broke after connecting";
    EXPECT_TRUE(j.Error == "обрыв Oskelo-канала (disconnected)" ||
                j.Error == "обрыв Oskelo-канала (failed)" || j.Error == "соединение с сервером прервано")
        << j.Error;
    EXPECT_TRUE(rx.entries().empty()) << "partial file left";
}

}  // namespace
}  // namespace oskelo::test
