// The Linux tray's cost: the agent's resident memory with its icon on a session bus against the
// same agent without a bus, and the time from the tray taking over to the item's registration.
// Needs dbus-run-session and python3-gi; prints its figures.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "support/processes.h"
#include "support/session_bus.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using namespace oskelo;
namespace fs = std::filesystem;

namespace {

// Reads the first word of each line and discards the rest, using key as scratch space for that.
// Returns 0 when the process is gone or the field is missing.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        std::getline(in, key);
    }
    return 0;
}

struct Run {
    long rss = 0;
    double registerMs = -1;  // from the dashboard line (just before the tray starts) to registration
};

// An empty bus address selects the variant without a tray: no watcher is made and registerMs stays
// at -1. Each call uses a fresh home folder, so no run inherits settings from an earlier one.
Run runAgent(const std::string& bus) {
    test::TempDir home;
    fs::create_directories(home.path() / "rt");
    std::unique_ptr<test::TrayWatcher> watcher;
    // Created before the agent starts, so that it is there when the tray item comes to register.
    if (!bus.empty()) watcher = std::make_unique<test::TrayWatcher>(bus);
    test::ChildProcess agent;
    test::ChildOptions o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", (home.path() / "rt").string()},
             {"HOME", home.str()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    o.mergeStderr = true;
    // Port 1 on loopback normally has no listener, so no server takes part in the measurement.
    agent.start(test::buildDir() + "/oskelo-agent",
                {"-dir", (home.path() / "s").string(), "-url", "http://127.0.0.1:1", "-ws", "ws://127.0.0.1:1/ws"}, o);
    Run r;
    std::chrono::steady_clock::time_point dashboard;
    while (auto line = agent.readLine(10s)) {
        if (line->rfind("Панель управления: ", 0) == 0) {
            dashboard = std::chrono::steady_clock::now();
            break;
        }
    }
    // The null test comes first, so the run without a bus skips the wait of up to 10 s.
    if (watcher && watcher->registered(10s))
        r.registerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dashboard).count();
    std::this_thread::sleep_for(1500ms);  // let start-up settle
    r.rss = rssKiB(agent.pid());
    agent.stop(3s);
    return r;
}

// Returns 0 for an empty list, which happens for the registration times when no run registered its
// item.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    // Missing tools count as a skipped benchmark, not as a failure, hence exit code 0.
    if (!test::sessionBusToolsPresent()) {
        std::printf("tray_bench: dbus-run-session or python3-gi missing, nothing measured\n");
        return 0;
    }
    constexpr int kRuns = 5;
    std::vector<double> withTray, without, reg;
    test::PrivateSessionBus bus;
    // The two variants alternate, so a slow change in the machine's load affects both alike.
    for (int i = 0; i < kRuns; ++i) {
        Run t = runAgent(bus.address());
        Run h = runAgent("");
        withTray.push_back(static_cast<double>(t.rss));
        without.push_back(static_cast<double>(h.rss));
        // Runs without a registration are left out, so this list can be shorter than the memory
        // lists.
        if (t.registerMs >= 0) reg.push_back(t.registerMs);
    }
    std::printf("agent resident memory, median of %d: with tray %.0f KiB, without bus %.0f KiB, tray adds %.0f KiB\n",
                kRuns, median(withTray), median(without), median(withTray) - median(without));
    std::printf("tray start to item registered (includes the watcher's reply), median: %.1f ms\n", median(reg));
    return 0;
}
