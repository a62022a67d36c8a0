// Transfer benchmark: one file from agent A to agent B over loopback, with oskelo-signal between
// them; the download is started through B's dashboard. Prints MB/s, CPU seconds per GiB of each
// agent and the peak memory of each agent, per run and as min / median / max. Then the same
// transfer between two Chromium browsers (bench/chromium_transfer.mjs: the sender test page and
// the receive page, same chunks and flow control), so that both throughputs come side by side.
// Run inside a loopback-only network namespace:
//   unshare -n sh -c 'ip link set lo up && ./transfer_bench [size in MiB, default 1024] [runs, default 3]
//                     [Chromium size in MiB, default 256; 0 leaves the browsers out]'
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <httplib.h>
#include <openssl/evp.h>

#include "support/processes.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oskelo::test::ChildOptions;
using oskelo::test::ChildProcess;

namespace {

// Unwinds to main, so that the agents and the server are stopped on the way.
struct BenchFailure {
    std::string why;
};
// Because it never returns, callers can use the value they have just checked on the very next
// line.
[[noreturn]] void die(const std::string& why) { throw BenchFailure{why}; }

// Hashes in blocks of 1 MiB, so the memory used does not grow with the file. Returns lower-case
// hex; an unreadable file ends the benchmark.
std::string sha256File(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // gcount rather than the buffer size, because the last read is usually short: 2.5 MiB is
        // hashed as 1, 1 and 0.5 MiB. When the size is an exact multiple, the final read adds 0
        // bytes.
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // Two hex digits and the terminating zero.
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

void writeRandomFile(const fs::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary);
    // The fixed seed gives the same content in every benchmark run of the same size, and random
    // data gains nothing from compression.
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : buf) w = gen();
        // The buffer holds 131072 words of 8 bytes, 1048576 bytes in all. The last block is cut to
        // what is left: 1.5 MiB is written as 1048576 and then 524288 bytes.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size() * 8));
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    // A stream's failure state sticks, so a failed open or a failed write during the loop is still
    // seen here.
    if (!out) die("cannot write " + p.string());
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // splitting starts only after the last one.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string f;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(f);
            f.clear();
        } else {
            f += c;
        }
    }
    // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
    if (fields.size() < 13) return 0;
    // Index 0 holds field 3, so field n is at n - 3: utime at 11, stime at 12. With the usual 100
    // ticks per second, 250 ticks are 2.5 s.
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory (VmHWM) in MiB.
double peakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The child process lives in the record, so unwinding after a failure reaches it together with the
// paths it uses.
struct Agent {
    fs::path root, watchDir;
    ChildProcess proc;
    std::string dashboard;  // http://127.0.0.1:PORT
};

// Returns only once the agent has printed its dashboard address, so the caller can send requests
// at once. The root must be new: copy_file fails when the program is already there.
void startAgent(Agent& a, const fs::path& root, const std::string& httpURL, const std::string& wsURL) {
    a.root = root;
    a.watchDir = root / "share";
    fs::create_directories(a.watchDir);
    // Each agent runs from its own copy in its own root, which is also its working directory, so
    // that files kept next to the program or there are not shared between sender and receiver.
    fs::copy_file(oskelo::test::buildDir() + "/oskelo-agent", root / "oskelo-agent");
    ChildOptions opts;
    opts.workingDir = root.string();
    opts.env = {{"OSKELO_TEST_ALLOW_LOOPBACK", "1"}, {"XDG_RUNTIME_DIR", root.string()},
                {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    std::string err;
    if (!a.proc.start((root / "oskelo-agent").string(),
                      {"-dir", a.watchDir.string(), "-url", httpURL, "-ws", wsURL}, opts, &err))
        die("agent: " + err);
    // Must match the agent's printed text exactly; the rest of that line is taken as the address.
    const std::string prefix = "Панель управления: ";
    for (;;) {
        // The 20 s limit applies to each line, not to the whole start.
        auto line = a.proc.readLine(20s);
        if (!line) die("the agent printed no dashboard address");
        if (line->rfind(prefix, 0) == 0) {
            a.dashboard = line->substr(prefix.size());
            return;
        }
    }
}

boost::json::value getState(const Agent& a) {
    httplib::Client c(a.dashboard);
    auto r = c.Get("/api/state");
    if (!r || r->status != 200) die("no state from " + a.dashboard);
    return boost::json::parse(r->body);
}

// A is the sender and B the receiver. CPU values are seconds per GiB, peaks are MiB, and mbps
// counts megabytes of 10^6 bytes per second.
struct Run {
    double mbps, cpuA, cpuB, peakA, peakB;
};

// One full cycle with two fresh agents: share, download, measure, stop, compare, clean up. The
// index goes into the folder and file names, so run 2 uses a2, b2 and bench2.bin and finds nothing
// left from run 1.
Run runOnce(const fs::path& work, const fs::path& source, const std::string& digest,
            oskelo::test::SignalServerProcess& signal, int index) {
    const std::uint64_t size = fs::file_size(source);
    const std::string name = "bench" + std::to_string(index) + ".bin";
    Agent a, b;
    startAgent(a, work / ("a" + std::to_string(index)), signal.httpURL(), signal.wsURL());
    startAgent(b, work / ("b" + std::to_string(index)), signal.httpURL(), signal.wsURL());
    // A hard link makes the file appear in the watched folder complete and in one step, without
    // copying it. It needs source and folder on one file system, which holds because both lie
    // under the work folder.
    fs::create_hard_link(source, a.watchDir / name);

    std::string link;
    // Polls the sender until the file is listed with a link. The deadline is checked only while
    // the link is still empty.
    for (auto until = std::chrono::steady_clock::now() + 30s; link.empty();) {
        const boost::json::value state = getState(a);
        for (auto& f : state.at("files").as_array())
            if (f.at("name").as_string() == name) link = std::string(f.at("link").as_string());
        if (link.empty()) {
            if (std::chrono::steady_clock::now() > until) die("the file was never shared");
            std::this_thread::sleep_for(50ms);
        }
    }

    // Baselines taken after start-up and sharing, so that neither counts as transfer cost.
    const double cpuA0 = cpuSeconds(a.proc.pid()), cpuB0 = cpuSeconds(b.proc.pid());
    const auto t0 = std::chrono::steady_clock::now();
    httplib::Client cb(b.dashboard);
    // The token field carries the whole share link.
    auto r = cb.Post("/api/receive", boost::json::serialize(boost::json::object{{"token", link}}),
                     "application/json");
    if (!r || r->status != 200) die("/api/receive failed");
    std::string savedPath;
    // The state is asked for every 20 ms, so the measured time can be late by about that much plus
    // one request, roughly 2 % of a transfer of 1 s. These requests are also part of the
    // receiver's CPU time.
    for (auto until = t0 + 20min;;) {
        if (std::chrono::steady_clock::now() > until) die("the download did not end");
        // auto makes an array of its own, which outlives the temporary state object. The receiver
        // is new in each run, so entry 0 is this download.
        auto downloads = getState(b).at("downloads").as_array();
        if (!downloads.empty()) {
            auto& job = downloads[0].as_object();
            std::string status(job.at("status").as_string());
            if (status == "done") {
                if (auto* p = job.if_contains("saved_path")) savedPath = std::string(p->as_string());
                break;
            }
            if (status == "error" || status == "cancelled")
                die("download ended in " + status + ": " + boost::json::serialize(job));
        }
        std::this_thread::sleep_for(20ms);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Run run;
    // Rates use 10^6 bytes but CPU cost uses 2^30: 1024 MiB in 2 s is 536.9 MB/s, while gib is
    // exactly 1.
    run.mbps = static_cast<double>(size) / 1e6 / secs;
    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    run.cpuA = (cpuSeconds(a.proc.pid()) - cpuA0) / gib;
    run.cpuB = (cpuSeconds(b.proc.pid()) - cpuB0) / gib;
    // Like the CPU times, this must be read before the agents are stopped, since /proc drops the
    // entry of a process that has gone.
    run.peakA = peakMiB(a.proc.pid());
    run.peakB = peakMiB(b.proc.pid());
    a.proc.stop(2s);
    b.proc.stop(2s);

    if (savedPath.empty()) savedPath = (b.root / "DownloadsOskelo" / name).string();
    // Sizes are compared first, so a short file is refused without hashing it. The check runs
    // after the timing and the stop, so its cost is in none of the figures.
    if (fs::file_size(savedPath) != size || sha256File(savedPath) != digest) die("the received file differs");
    // Gives the disk space back before the next run. The sender's copy was only a hard link, so
    // the source file stays.
    fs::remove_all(a.root);
    fs::remove_all(b.root);
    std::printf("run %d: %7.1f MB/s   CPU s/GiB: sender %5.1f, receiver %5.1f   peak RSS: sender %5.1f MiB, receiver %5.1f MiB\n",
                index, run.mbps, run.cpuA, run.cpuB, run.peakA, run.peakB);
    std::fflush(stdout);
    return run;
}

// Sorts its own copy and needs at least one value. With an even count it takes the upper middle
// one: of four values, the third.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void summary(const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("%-24s min %7.1f   median %7.1f   max %7.1f  %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

// The Chromium-to-Chromium runs, through node and playwright-core; their MB/s, one per run.
std::vector<double> chromiumRuns(oskelo::test::SignalServerProcess& signal, std::uint64_t sizeMiB, int runs) {
    const std::string script = oskelo::test::sourceDir() + "/bench/chromium_transfer.mjs";
    ChildProcess node;
    ChildOptions opts;
    opts.env = {{"OSKELO_TEST_ALLOW_LOOPBACK", "1"}};
    std::string err;
    if (!node.start("/usr/bin/env", {"node", script, signal.wsURL(), signal.httpURL(), std::to_string(sizeMiB),
                                     std::to_string(runs)},
                    opts, &err))
        die("node: " + err);
    std::vector<double> mbps;
    // Ends when no further line comes, either because the script has finished or because 30
    // minutes passed without one.
    while (auto line = node.readLine(30min)) {
        // A line such as "MBPS 412.5" is a result; all others are passed on as progress.
        if (line->rfind("MBPS ", 0) == 0) {
            mbps.push_back(std::stod(line->substr(5)));
        } else {
            std::printf("%s\n", line->c_str());
            std::fflush(stdout);
        }
    }
    // One result per run is required as well as exit status 0, so a script that stops early cannot
    // pass with fewer values.
    const int status = node.stop(10s);
    if (status != 0 || mbps.size() != static_cast<std::size_t>(runs)) die("the Chromium runs failed");
    return mbps;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t sizeMiB = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    const std::uint64_t chromiumMiB = argc > 3 ? std::stoull(argv[3]) : 256;
    try {
        oskelo::test::TempDir work;
        const fs::path source = work.path() / "source.bin";
        writeRandomFile(source, sizeMiB * 1024 * 1024);
        // Computed once and compared with the received file in every run.
        const std::string digest = sha256File(source);

        oskelo::test::SignalServerProcess signal;
        if (!signal.ok()) die("oskelo-signal: " + signal.error());

        std::printf("transfer of %llu MiB, agent to agent on loopback, %d runs\n",
                    static_cast<unsigned long long>(sizeMiB), runs);
        std::vector<Run> results;
        // Runs follow one another, so they do not compete for CPU or disk.
        for (int i = 1; i <= runs; ++i) results.push_back(runOnce(work.path(), source, digest, signal, i));

        // Takes a pointer to a member of Run and returns that figure from each run, so a single
        // loop serves all five summaries.
        auto pick = [&](double Run::*m) {
            std::vector<double> v;
            for (auto& r : results) v.push_back(r.*m);
            return v;
        };
        summary("throughput", pick(&Run::mbps), "MB/s");
        summary("sender CPU", pick(&Run::cpuA), "s per GiB");
        summary("receiver CPU", pick(&Run::cpuB), "s per GiB");
        summary("sender peak memory", pick(&Run::peakA), "MiB");
        summary("receiver peak memory", pick(&Run::peakB), "MiB");

        if (chromiumMiB > 0) {
            std::printf("transfer of %llu MiB, Chromium to Chromium on loopback, %d runs\n",
                        static_cast<unsigned long long>(chromiumMiB), runs);
            std::fflush(stdout);
            auto browsers = chromiumRuns(signal, chromiumMiB, runs);
            summary("throughput", browsers, "MB/s");
            // Above 1 means the agents were faster. By default the two sides move files of
            // different size, 1024 and 256 MiB.
            std::printf("agents / Chromium, median throughput: %.2f\n", median(pick(&Run::mbps)) / median(browsers));
        }
    } catch (const BenchFailure& f) {
        // Puts the results printed so far ahead of the error message when both streams go to the
        // same place.
        std::fflush(stdout);
        std::fprintf(stderr, "transfer_bench: %s\n", f.why.c_str());
        return 1;
    }
    return 0;
}
