// Downloads through the real oskelo-signal process, from a sending peer or a sending agent in
// this process, or from a child process that the test kills. Loopback only (network namespace,
// OSKELO_TEST_ALLOW_LOOPBACK).
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>

#include "base/utf8_path.h"
#include "sharing/registry.h"
#include "sharing/shared_file.h"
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
    // Nothing, one byte, 64 KiB exactly, one byte more, and 3 MiB.
    for (std::size_t size : {0, 1, 65536, 65537, 3 << 20}) {
        File f{"f" + std::to_string(size) + ".bin", makeContent(size, static_cast<std::uint32_t>(size)), {}};
        auto s = sender.add(f.name, f.content);
        ASSERT_TRUE(s);
        f.share = *s;
        files.push_back(std::move(f));
    }
    // All files are registered by now. From here the reader thread takes the incoming frames, and
    // an add() would compete with it for the "registered" answer.
    sender.start();

    ReceiverAgent rx(server.wsURL());
    for (auto& f : files) {
        DownloadJob j = rx.finish(rx.start(f.share.link), 60s);
        ASSERT_EQ(j.Status, "done") << f.name << ": " << j.Error;
        EXPECT_EQ(j.Slug, f.share.slug);
        EXPECT_EQ(j.FileName, f.name);
        EXPECT_EQ(j.FileSize, static_cast<std::int64_t>(f.content.size()));
        // Comparing digests keeps a failure message short; the contents themselves run to 3 MiB.
        EXPECT_EQ(sha256OfFile(j.SavedPath), sha256Hex(f.content)) << f.name;
    }
    // The same share once more: the free numbered name.
    DownloadJob again = rx.finish(rx.start(files[1].share.link), 60s);
    ASSERT_EQ(again.Status, "done") << again.Error;
    // files[1] is the one-byte f1.bin, which the loop above has already saved.
    EXPECT_EQ(fs::path(again.SavedPath).filename(), "f1_(1).bin");
    for (auto& n : rx.entries()) EXPECT_FALSE(n.ends_with(".part")) << n;
    // Five files plus the repeated one: six entries and nothing besides.
    EXPECT_EQ(rx.entries().size(), files.size() + 1);
}

TEST(SignalDownload, UnknownShareGetsTheServersText) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    ReceiverAgent rx(server.wsURL());
    DownloadJob j = rx.finish(rx.start(server.httpURL() + "/nope/?token=unknown"));
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, "файл не найден или больше не раздаётся");
    // A share the server does not know must not leave even a partial file.
    EXPECT_TRUE(rx.entries().empty());
}

// The sharing side as a child process: OSKELO_TEST_SENDER_WS names the server; it shares one
// file of 64 MiB, streamed slowly, prints "LINK <link>" and serves until it is killed.
TEST(SignalDownload, SenderChildProcess) {
    // An ordinary run of the whole suite sets neither variable and skips this test;
    // SenderKilledMidTransfer sets both.
    const char* ws = std::getenv("OSKELO_TEST_SENDER_WS");
    const char* base = std::getenv("OSKELO_TEST_SENDER_BASE");
    if (!ws || !base) GTEST_SKIP() << "runs only as the child of SenderKilledMidTransfer";
    TestSender::Options o;
    // Slows the stream so that the parent can see the transfer under way and kill this process
    // before it ends.
    o.pacing = 2ms;
    SignalSender sender(ws, base, o);
    ASSERT_TRUE(sender.connected());
    auto share = sender.add("victim.bin", makeContent(64 << 20));
    ASSERT_TRUE(share);
    sender.start();
    // std::endl also flushes. Output to a pipe is buffered, and without the flush the parent would
    // wait for the link while this process sleeps.
    std::cout << "LINK " << share->link << std::endl;
    // An upper limit, so a child that nobody kills still ends by itself.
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

// A sharing agent of this process on the real server: its watch folder, its session with the
// folder watcher, and the event lines it writes.
class SendingAgent {
public:
    explicit SendingAgent(SignalServerProcess& server) : server_(server) {
        fs::create_directories(watch());
        AgentSettings s;
        s.wsURL = server.wsURL();
        s.baseURL = server.httpURL();
        s.configPath = pathToUtf8(tmp_.path() / "config.json");
        s.watchDir = pathToUtf8(watch());
        s.downloadDir = pathToUtf8(tmp_.path() / "downloads");
        Platform p;
        p.ws = makeBeastWebSocketClient();
        p.rtc = makeLibWebRtc();
        p.watchers = makeHostFolderWatchers();
        agent_ = std::make_unique<Agent>(s, p);
        agent_->ui().setEventSink([this](const std::string& line) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lk(m_);
                events_.push_back(line);
                hook = onEvent_;
            }
            if (hook) hook(line);
        });
        loop_ = std::thread([this] { agent_->session().runReconnectLoopUntil(stop_); });
    }
    ~SendingAgent() {
        stop_->raise();
        server_.process().kill();  // ends the session, and with it the loop
        loop_.join();
    }

    fs::path watch() const { return tmp_.path() / "share"; }
    // Called with every event line as it is written, on the task that writes it.
    void onEvent(std::function<void(const std::string& line)> hook) {
        std::lock_guard lk(m_);
        onEvent_ = std::move(hook);
    }
    std::shared_ptr<SharedFile> waitShared(const std::string& name) {
        std::shared_ptr<SharedFile> found;
        (void)waitUntil(
            [&] {
                for (auto& f : agent_->registry().listFiles())
                    if (f->Name == name) found = f;
                return found != nullptr;
            },
            30s);
        return found;
    }
    static std::int64_t downloads(SharedFile& f) {
        std::lock_guard lk(f.mu);
        return f.Downloads;
    }
    // The text of the first event line that starts with `prefix` (after its date and time).
    std::optional<std::string> waitEvent(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        std::optional<std::string> found;
        (void)waitUntil(
            [&] {
                std::lock_guard lk(m_);
                for (auto& line : events_) {
                    auto at = line.find(prefix);
                    if (at != std::string::npos) found = line.substr(at);
                }
                return found.has_value();
            },
            limit);
        return found;
    }

private:
    SignalServerProcess& server_;
    TempDir tmp_;
    std::unique_ptr<Agent> agent_;
    const OneShotPtr stop_ = std::make_shared<OneShot>();
    std::thread loop_;
    std::mutex m_;
    std::vector<std::string> events_;
    std::function<void(const std::string&)> onEvent_;
};

// A shared file that changes while it streams: the receiver must not keep it as complete.
struct SourceChange {
    const char* name;
    void (*change)(const fs::path& file);
    std::int64_t sent;   // what the stream then sends
    const char* reason;  // at the end of the sender's event line
};

void PrintTo(const SourceChange& c, std::ostream* os) { *os << c.name; }

class ChangedWhileStreaming : public ::testing::TestWithParam<SourceChange> {};

TEST_P(ChangedWhileStreaming, EndsInErrorOnBothSides) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    SendingAgent tx(server);
    // Last written an hour ago, so that a write now gives it another time whatever the clock's
    // granularity.
    const fs::path file = tx.watch() / "big.bin";
    constexpr std::int64_t kSize = 8 << 20;
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, kSize);
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    auto shared = tx.waitShared("big.bin");
    ASSERT_TRUE(shared) << "the sender did not share its file";

    // The change comes once the stream has opened the file and before its first read, on the
    // stream's own task: at any speed of the transfer the whole stream is still to come.
    std::atomic<bool> changed{false};
    tx.onEvent([&](const std::string& line) {
        if (line.find("отдача началась: big.bin") == std::string::npos) return;
        GetParam().change(file);
        changed = true;
    });
    ReceiverAgent rx(server.wsURL());
    DownloadJob j = rx.finish(rx.start(shared->Link), 60s);
    ASSERT_TRUE(changed) << "the stream did not begin";
    EXPECT_EQ(j.Status, "error");
    EXPECT_EQ(j.Error, "обрыв Oskelo-канала (closed)");
    EXPECT_EQ(j.Received, GetParam().sent) << "the bytes sent before the channel closed";
    EXPECT_TRUE(rx.entries().empty()) << "a file was left: " << (rx.entries().empty() ? "" : rx.entries()[0]);

    auto line = tx.waitEvent("отдача прервана: ");
    ASSERT_TRUE(line) << "no interrupted line";
    EXPECT_EQ(*line, "отдача прервана: big.bin, отправлено " + std::to_string(GetParam().sent) + " байт: " +
                         GetParam().reason);
    EXPECT_FALSE(tx.waitEvent("отдача завершена", 0ms));
    EXPECT_EQ(SendingAgent::downloads(*shared), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SignalDownload, ChangedWhileStreaming,
    ::testing::Values(
        SourceChange{"Truncated",
                     [](const fs::path& f) { fs::resize_file(f, 1 << 20); },
                     1 << 20, "файл стал короче во время отдачи"},
        // Saved again in place: the same size, other bytes at the start.
        SourceChange{"RewrittenToTheSameSize",
                     [](const fs::path& f) {
                         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
                         const std::string other = makeContent(1 << 20, 5);
                         out.write(other.data(), static_cast<std::streamsize>(other.size()));
                     },
                     8 << 20, "файл изменился во время отдачи"}),
    [](const ::testing::TestParamInfo<SourceChange>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace oskelo::test
