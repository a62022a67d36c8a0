// Load on the dashboard's state route of a large agent: 1,000 shared files and 200 download
// jobs, served in-process, loaded by wrk from a second process over loopback.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/agent.h"
#include "dashboard/state_reply.h"
#include "receiving/download_job.h"
#include "sharing/shared_file.h"

using namespace oskelo;

namespace {

// Together with kJobs this fixes how large each reply is, so timings taken with other counts
// cannot be compared with these. Both are printed beside the first figure.
constexpr int kFiles = 1000;
constexpr int kJobs = 200;

// Hands finished records straight to the agent's registry and download list, without creating any
// of the files on disk or running a transfer. It has to run before the first reply is built, or
// that reply would describe an empty agent.
void fill(Agent& agent) {
    const auto now = std::chrono::system_clock::now();
    const auto mono = std::chrono::steady_clock::now();
    {
        for (int i = 0; i < kFiles; ++i) {
            auto f = std::make_shared<SharedFile>();
            // Cyrillic letters and the characters < > & put multi-byte text and markup characters
            // into every file entry, so the reply is not plain ASCII.
            f->Name = "Отчёт за квартал <" + std::to_string(i) + "> & приложения.pdf";
            f->Path = "/srv/share/" + f->Name;
            f->Size = 1000000 + i;
            f->Slug = "s" + std::to_string(i);
            f->Token = "tok" + std::to_string(100000 + i);
            f->Link = "https://share.oskelo.ru/" + f->Slug + "/?token=" + f->Token;
            // Cycles through 0 to 6: file 8 gets 1 download.
            f->Downloads = i % 7;
            f->AddedAt = now - std::chrono::seconds(i);
            agent.registry().adopt(std::move(f));
        }
    }
    const char* statuses[] = {"connecting", "downloading", "done", "cancelled", "error"};
    for (int i = 0; i < kJobs; ++i) {
        auto j = std::make_shared<DownloadJob>();
        j->ID = "job" + std::to_string(i);
        j->Slug = "x" + std::to_string(i);
        j->Token = "t" + std::to_string(i);
        j->FileName = "movie " + std::to_string(i) + ".mkv";
        j->FileSize = 700000000;
        // Progress grows with the index and does not follow the status: job 2 is "done" with
        // 2,000,000 of its 700,000,000 bytes.
        j->Received = 1000000LL * i;
        // Five statuses over 200 jobs give 40 jobs of each; job 7 is "done", since 7 % 5 = 2.
        j->Status = statuses[i % 5];
        if (j->Status == "error") j->Error = "соединение с отправителем потеряно";
        if (j->Status == "done") j->SavedPath = "/srv/downloads/" + j->FileName;
        j->StartedAt = now - std::chrono::seconds(i);
        // The same age is subtracted from both clocks, so the wall-clock start and the monotonic
        // start of a job agree.
        j->StartedMono = mono - std::chrono::seconds(i);
        agent.downloads().adopt(std::move(j));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Passed unchanged to wrk's -d option, so it must be written in wrk's form, such as 5s or 1m.
    const std::string duration = argc > 1 ? argv[1] : "5s";
    AgentSettings s;
    s.baseURL = "https://share.oskelo.ru";
    s.watchDir = "/srv/share";
    s.downloadDir = "/srv/downloads";
    Agent agent(s, Platform{});
    fill(agent);

    // The cost of one reply without the network.
    constexpr int kRounds = 200;
    std::size_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Calls the reply builder directly, before the dashboard is started, so no HTTP work enters
    // the mean. Every round builds the whole object again; only the size of the last one is kept.
    for (int i = 0; i < kRounds; ++i) bytes = dashboard::stateJson(agent.dashboardParts()).size();
    const auto t1 = std::chrono::steady_clock::now();
    const double perReplyMs = std::chrono::duration<double, std::milli>(t1 - t0).count() / kRounds;
    std::printf("state object: %d files, %d jobs, %zu bytes, built in %.3f ms\n", kFiles, kJobs, bytes, perReplyMs);

    const std::string url = agent.startLocalDashboard();
    if (url.empty()) {
        std::fprintf(stderr, "the dashboard did not start\n");
        return 1;
    }
    httplib::Client probe(url);
    // One checked request outside the timing, because the timed requests below ignore their
    // results.
    auto r = probe.Get("/api/state");
    if (!r || r->status != 200) {
        std::fprintf(stderr, "state route failed\n");
        return 1;
    }
    const auto p0 = std::chrono::steady_clock::now();
    // Keep-alive is not turned on for this client, so by cpp-httplib's default each request opens
    // its own connection and the figure includes that.
    for (int i = 0; i < 50; ++i) (void)probe.Get("/api/state");
    const auto p1 = std::chrono::steady_clock::now();
    std::printf("one client, sequential: %.3f ms per request\n",
                std::chrono::duration<double, std::milli>(p1 - p0).count() / 50);

    for (const char* conns : {"1", "8"}) {
        // wrk needs at least as many connections as threads: the first pass runs 1 thread with 1
        // connection, the second 4 threads with 2 connections each. Its error output is merged
        // into the pipe so that it is shown too.
        const std::string cmd = std::string("wrk -t") + (conns[0] == '1' ? "1" : "4") + " -c" + conns + " -d" +
                                duration + " --latency " + url + "/api/state 2>&1";
        std::printf("\n$ %s\n", cmd.c_str());
        // Shows the command before the run even when stdout is a file or a pipe and therefore
        // fully buffered.
        std::fflush(stdout);
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) {
            std::fprintf(stderr, "wrk could not be started\n");
            return 1;
        }
        char line[512];
        while (std::fgets(line, sizeof line, p)) std::fputs(line, stdout);
        // popen starts a shell, so a missing wrk passes the null check above and shows up only
        // here: the shell exits with 127 and pclose returns the wait status, 32512 on Linux.
        const int rc = ::pclose(p);
        if (rc != 0) {
            std::fprintf(stderr, "wrk failed (%d)\n", rc);
            return 1;
        }
    }
    return 0;
}
