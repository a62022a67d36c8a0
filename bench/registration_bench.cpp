// Registration of a large watch folder: a folder of many small files, the real agent in this
// process with the real WebSocket client, folder watcher and clipboard, oskelo-signal on loopback.
// Prints the time from the session's start to the last "registered" answer, the peak thread count
// and peak memory of the process, and how the time splits.
//
//   registration_bench [files=5000] [--test-server] [--max-shares=N]
// --test-server answers from a WebSocket server inside this process instead of oskelo-signal;
// --max-shares=N starts oskelo-signal with that share limit per connection (to see a folder
// larger than the limit: the bench then reports how far it got, and still ends).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "platform/clipboard.h"
#include "platform/host_facilities.h"
#include "platform/websocket_client.h"
#include "sharing/qr_image.h"
#include "sharing/share_link.h"
#include "sharing/shared_file.h"
#include "support/processes.h"
#include "support/test_support.h"
#include "support/ws_test_server.h"

using namespace oskelo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Converts through a floating-point duration, so fractions survive: 1500 microseconds give 1.5,
// not 1.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns the number after the key in the kernel's status text, or -1 when the file can't be read
// or has no such key. The colon added to the key makes it match a whole field name. atol skips the
// blanks and stops at the unit, so "VmHWM:    10240 kB" gives 10240.
long procStatusField(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// What the main connection carried, with times: requests written, answers read, and the time
// the read loop spent on each message before asking for the next one.
struct WireClock {
    // Guards every field below: the connection wrapper updates them on the session's threads while
    // main reads them for the report.
    std::mutex m;
    int registers = 0;
    Clock::time_point firstRegister, lastRegister;
    int answers = 0;
    Clock::time_point firstAnswer, lastAnswer;
    Clock::duration dispatch{};  // summed: read returned -> next read called
};

// Passes each call on to the real connection and notes times around reads and writes. lastReturn_
// and haveLast_ are used outside the lock, which relies on read() being called by one thread at a
// time.
class TimedConnection : public WebSocketConnection {
public:
    TimedConnection(std::shared_ptr<WebSocketConnection> inner, WireClock& clock)
        : inner_(std::move(inner)), clock_(clock) {}
    Result<WsMessage> read() override {
        const auto called = Clock::now();
        // The first read has no earlier return to measure from. After that, a read that returned
        // at 10 ms followed by a call at 13 ms adds 3 ms. The lock ends with this block, so it
        // isn't held while the inner read waits for a message.
        if (haveLast_) {
            std::lock_guard lk(clock_.m);
            clock_.dispatch += called - lastReturn_;
        }
        auto r = inner_->read();
        lastReturn_ = Clock::now();
        haveLast_ = true;
        // The quotes are part of the search text, which keeps "registered" and "register" apart
        // here and in writeText. A failed read is passed on without being counted.
        if (r && r->data.find("\"registered\"") != std::string::npos) {
            std::lock_guard lk(clock_.m);
            if (clock_.answers++ == 0) clock_.firstAnswer = lastReturn_;
            clock_.lastAnswer = lastReturn_;
        }
        return r;
    }
    Status writeText(std::string_view text, std::chrono::milliseconds deadline) override {
        auto s = inner_->writeText(text, deadline);
        if (text.find("\"register\"") != std::string_view::npos) {
            std::lock_guard lk(clock_.m);
            // Taken after the inner write has returned, so the round trip in the report starts at
            // the end of the write. The counter doubles as the "first one" test: only the step
            // from 0 to 1 sets firstRegister.
            const auto now = Clock::now();
            if (clock_.registers++ == 0) clock_.firstRegister = now;
            clock_.lastRegister = now;
        }
        return s;
    }
    Status ping(std::chrono::milliseconds deadline) override { return inner_->ping(deadline); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<WebSocketConnection> inner_;
    WireClock& clock_;
    Clock::time_point lastReturn_;
    bool haveLast_ = false;
};

class TimedClient : public WebSocketClient {
public:
    TimedClient(std::shared_ptr<WebSocketClient> inner, WireClock& clock) : inner_(std::move(inner)), clock_(clock) {}
    // Every successful dial gets a fresh wrapper on the same clock. After a reconnection the
    // counts go on adding up, while the gap between two connections isn't taken for dispatch time,
    // because haveLast_ starts out false again.
    Result<std::shared_ptr<WebSocketConnection>> dial(const WsDialRequest& req) override {
        auto r = inner_->dial(req);
        if (!r) return r.error();
        return std::shared_ptr<WebSocketConnection>(std::make_shared<TimedConnection>(r.value(), clock_));
    }

private:
    std::shared_ptr<WebSocketClient> inner_;
    WireClock& clock_;
};

class TimedClipboard : public Clipboard {
public:
    explicit TimedClipboard(std::shared_ptr<Clipboard> inner) : inner_(std::move(inner)) {}
    Status init() override { return inner_->init(); }
    Status writeText(const std::string& text) override {
        const auto t0 = Clock::now();
        auto s = inner_->writeText(text);
        spent += Clock::now() - t0;
        // Failed writes count here and in the time spent as well, so failures is a subset of
        // writes.
        ++writes;
        if (!s) ++failures;
        return s;
    }
    Clock::duration spent{};
    int writes = 0;
    int failures = 0;

private:
    std::shared_ptr<Clipboard> inner_;
};

}  // namespace

int main(int argc, char** argv) {
    int files = 5000;
    bool testServer = false;
    std::vector<std::string> signalArgs;
    // The prefix is 13 characters long, so "--max-shares=100" becomes "-max-shares=100" for the
    // server process; with --test-server the collected arguments go unused. Anything that isn't a
    // known option is read as the file count, and the last one given wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--test-server") testServer = true;
        else if (arg.rfind("--max-shares=", 0) == 0) signalArgs.push_back("-max-shares=" + arg.substr(13));
        else files = std::atoi(argv[i]);
    }

    // Declared ahead of everything that uses paths below it, so it is destroyed after them.
    test::TempDir root;
    const std::string watch = root.str() + "/share";
    const std::string downloads = root.str() + "/downloads";
    std::filesystem::create_directories(watch);
    std::filesystem::create_directories(downloads);
    // All files exist before the agent is built, so their creation is not part of the measured
    // time. The padded number gives names such as file-00042.txt.
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        std::ofstream(watch + "/" + name) << "small file number " << i << "\n";
    }

    // Only one of these two is set, depending on the mode; the shutdown at the end tests signal to
    // know which server to stop.
    std::unique_ptr<test::SignalServerProcess> signal;
    std::unique_ptr<test::WsTestServer> inProcess;
    std::thread answering;
    std::atomic<bool> answeringOn{true};
    std::string wsURL, baseURL;
    if (testServer) {
        inProcess = std::make_unique<test::WsTestServer>();
        wsURL = inProcess->url();
        baseURL = "http://127.0.0.1:" + std::to_string(inProcess->port());
        // Serves a single connection and answers each register request in the order read, with a
        // running number that keeps slugs and tokens distinct. The 100 ms read limit brings the
        // loop back regularly to check answeringOn; without it a quiet connection would keep the
        // thread from ending.
        answering = std::thread([&] {
            auto peer = inProcess->nextPeer(30s);
            int n = 0;
            while (peer && answeringOn) {
                auto msg = peer->read(100ms);
                if (!msg || msg->data.find("\"register\"") == std::string::npos) continue;
                ++n;
                peer->send("{\"type\":\"registered\",\"slug\":\"s" + std::to_string(n) +
                           "\",\"token\":\"tok-" + std::to_string(n) + "-abcdefghijklmnop\"}\n");
            }
            if (peer) peer->drop();
        });
    } else {
        signal = std::make_unique<test::SignalServerProcess>(signalArgs);
        if (!signal->ok()) {
            std::fprintf(stderr, "oskelo-signal did not start: %s\n", signal->error().c_str());
            // No thread has been started on this path, so returning needs no join.
            return 1;
        }
        wsURL = signal->wsURL();
        baseURL = signal->httpURL();
    }

    // The client and connection wrappers keep references to this, so it must outlive the agent.
    WireClock wire;
    auto clipboard = std::make_shared<TimedClipboard>(makeHostClipboard());
    (void)clipboard->init();

    AgentSettings s;
    s.wsURL = wsURL;
    s.baseURL = baseURL;
    s.configPath = root.str() + "/config.json";
    s.watchDir = watch;
    s.downloadDir = downloads;
    Platform p;
    p.ws = std::make_shared<TimedClient>(makeBeastWebSocketClient(), wire);
    p.watchers = makeHostFolderWatchers();
    p.clipboard = clipboard;

    // Baselines from before the agent exists. They already include the bench's own setup and, with
    // --test-server, the answering thread.
    const long threadsBefore = procStatusField("Threads");
    const long hwmBefore = procStatusField("VmHWM");

    auto agent = std::make_unique<Agent>(s, p);
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point sessionStart, lastRegistered;
    bool started = false, all = false;
    // Both flags latch. The first call with count 0 marks the session's start, and a later drop to
    // 0, as after a reconnection, doesn't move it. Likewise the first call that reaches the file
    // count fixes the end time.
    agent->ui().install({.files = [&](int count, const std::shared_ptr<SharedFile>&) {
        std::lock_guard lk(m);
        const auto now = Clock::now();
        if (!started && count == 0) {
            started = true;
            sessionStart = now;
        }
        if (count >= files && !all) {
            all = true;
            lastRegistered = now;
            cv.notify_all();
        }
    }});

    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    // The kernel keeps a peak for memory but not for threads, so the count is polled; a burst
    // shorter than the 2 ms pause can be missed. This thread counts itself too. It is the sole
    // writer of peakThreads, so comparing and then storing is enough.
    std::thread sampler([&] {
        while (sampling) {
            const long t = procStatusField("Threads");
            if (t > peakThreads) peakThreads = t;
            std::this_thread::sleep_for(2ms);
        }
    });

    auto stop = std::make_shared<OneShot>();
    // Lets main wait for the loop's end with a time limit, which joining a thread doesn't offer.
    std::promise<void> loopEnded;
    auto loopEnd = loopEnded.get_future();
    std::thread loop([&] {
        agent->session().runReconnectLoopUntil(stop);
        loopEnded.set_value();
    });
    bool finished;
    {
        std::unique_lock lk(m);
        // The predicate is tested before waiting, so a notification sent earlier isn't lost. The
        // result is false only when the time ran out with files still missing.
        finished = cv.wait_for(lk, 120s, [&] { return all; });
    }
    // Sampling ends and the memory peak is read before the QR measurement below, so its work
    // doesn't show in either figure.
    sampling = false;
    sampler.join();
    const long hwm = procStatusField("VmHWM");

    if (!finished) {
        std::fprintf(stderr, "not every file was registered within 120 s (%zu of %d)\n",
                     agent->registry().listFiles().size(), files);
    }

    // Per-answer work measured on its own: the QR image of a link of this server.
    const auto q0 = Clock::now();
    for (int i = 0; i < 500; ++i) (void)renderQrPng(buildShareLink(s.baseURL, "slug" + std::to_string(i), "token-" + std::to_string(i) + "-abcdefghijklmnop"));
    // An average over 500 links with differing texts: 250 ms in total gives 0.5 ms each, which the
    // report scales to 2500 ms for 5000 files.
    const double qrEach = ms(Clock::now() - q0) / 500;

    // The session may still be writing and reading (a server that dropped it, a reconnection):
    // the wire figures are copied under their lock, which is not kept.
    Clock::time_point start, last;
    {
        std::lock_guard lk(m);
        start = sessionStart;
        last = lastRegistered;
    }
    std::unique_lock wireLock(wire.m);
    std::printf("files                         %d\n", files);
    std::printf("registered                    %zu\n", agent->registry().listFiles().size());
    if (finished)
        std::printf("session start -> last answer  %.0f ms\n", ms(last - start));
    else
        std::printf("session start -> last answer  never\n");
    std::printf("  start -> first register     %.0f ms   (the 600 ms stability wait, all overlapped)\n",
                ms(wire.firstRegister - start));
    std::printf("  first -> last register      %.0f ms   (%d requests, at most 100 outstanding)\n",
                ms(wire.lastRegister - wire.firstRegister), wire.registers);
    std::printf("  first register -> answer    %.2f ms   (one round trip)\n", ms(wire.firstAnswer - wire.firstRegister));
    std::printf("  first -> last answer        %.0f ms   (%d answers)\n", ms(wire.lastAnswer - wire.firstAnswer), wire.answers);
    // The dispatch time covers every message read, not just the answers it is divided by. The max
    // avoids dividing by zero when no answer came.
    std::printf("  read loop busy on answers   %.0f ms   (%.3f ms each: QR image, clipboard, records)\n",
                ms(wire.dispatch), ms(wire.dispatch) / std::max(1, wire.answers));
    std::printf("    QR image alone            %.3f ms each (%.0f ms for all)\n", qrEach, qrEach * files);
    std::printf("    clipboard                 %.3f ms each, %d writes, %d failed%s\n",
                ms(clipboard->spent) / std::max(1, clipboard->writes), clipboard->writes, clipboard->failures,
                clipboard->failures == clipboard->writes ? " (no display here)" : "");
    std::printf("threads before / peak         %ld / %ld\n", threadsBefore, peakThreads.load());
    std::printf("VmHWM before / after          %ld / %ld KiB\n", hwmBefore, hwm);
    // Released before the shutdown, since the session's next counted read or write needs this lock
    // and the loop couldn't end while waiting for it.
    wireLock.unlock();

    // Raised before the server goes, so that the stop is already set when the loop sees its
    // connection break.
    stop->raise();
    // The exit through _Exit below need not flush buffered output, so the report is written out
    // now.
    std::fflush(stdout);
    // The session ends when the server goes; stop it before joining the loop.
    if (signal) signal->process().kill();
    // The answering thread notices this after its current read, at most about 100 ms later, and
    // drops the connection, which plays the part of the killed server process.
    answeringOn = false;
    if (answering.joinable()) answering.join();
    if (loopEnd.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "the session did not end within 30 s of the server's end\n");
        std::fflush(stderr);
        // The loop thread is still running: joining could block forever, and leaving main with a
        // joinable thread would call std::terminate. This ends the process without running
        // destructors.
        std::_Exit(1);
    }
    loop.join();
    // The agent was declared before m and cv, so left to scope exit it would outlive them while
    // its files hook still refers to them.
    agent.reset();
    return finished ? 0 : 1;
}
