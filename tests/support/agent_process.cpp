/*
 * Gives an agent a temp folder with its own executable, runs it there and drives it by HTTP on
 * loopback. The constructor only lays out the folders; start() launches the process and reads its
 * output until the dashboard line yields port_, which the later requests need. state() fetches a
 * fresh snapshot on each call; waitForLinks() and downloadToTheEnd() poll it, downloadCount()
 * looks once. With the Windows build, paths are translated by agentPath() on their way to the
 * agent and by localPath() on their way back.
 */
#include "support/agent_process.h"

#include <chrono>
#include <cstdlib>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <httplib.h>

#include "base/utf8_path.h"
#include "support/wait_until.h"

namespace oskelo::test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

#ifdef OSKELO_WINDOWS_BUILD_DIR
const char* kWindowsBuildDir = OSKELO_WINDOWS_BUILD_DIR;
#else
const char* kWindowsBuildDir = "";
#endif

// Wine shows the whole file system as drive Z:.
constexpr const char* kWineRootDrive = "Z:";

// Time for an agent to print its dashboard address; under Wine the first start also makes the
// Wine prefix.
constexpr auto kStartLimit = 60s;
constexpr auto kWineStartLimit = 180s;

// The Wine prefix of the Windows agents that these tests start, apart from the Windows suite's.
// Wine makes a program's sockets in its server process, which outlives the last program by a few
// seconds: a server left by a run in another network namespace would put the agent's sockets
// there, out of this test's reach. So each start ends whatever server the prefix still has.
std::string agentWinePrefix() { return windowsBuildDir() + "/wine-prefix-agents"; }

// Runs to completion before the next agent starts: -k tells the prefix's server to end and -w
// waits until it is gone, so the new agent cannot join a server that is shutting down.
void endWineServer(const std::string& prefix) {
    ChildProcess k;
    ChildOptions co;
    co.env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}};
    const std::string script =
        "w=$(command -v wineserver || echo /usr/lib/wine/wineserver); \"$w\" -k 2>/dev/null; \"$w\" -w 2>/dev/null; exit 0";
    // A script that hangs is stopped after 30 s; the start then goes on regardless.
    if (k.start("/bin/bash", {"-c", script}, co) && !k.wait(30s)) k.stop();
}

// Each look at a condition is a request to an agent process: not more often than this.
constexpr auto kPoll = 50ms;

}  // namespace

std::string str(const json::value& v) { return std::string(v.as_string()); }

// Returns a copy of the first match, so it outlives the reply it came from. Each element looked at
// must be an object holding a string under `key`; anything else throws.
std::optional<json::object> findBy(const json::array& a, const char* key, const std::string& value) {
    for (auto& v : a)
        if (str(v.as_object().at(key)) == value) return v.as_object();
    return std::nullopt;
}

// A variable that is set but empty counts as unset.
std::string windowsBuildDir() {
    if (const char* named = std::getenv(kWindowsBuildDirVariable); named && *named) return named;
    return kWindowsBuildDir;
}

std::string windowsAgentPath() {
    const std::string dir = windowsBuildDir();
    if (dir.empty()) return "";
    const fs::path exe = fs::path(dir) / "oskelo-agent.exe";
    // With an error code, a path that cannot be examined gives false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(exe, ec) ? exe.string() : "";
}

// Keeps only a pointer to `server`, which must therefore still exist when start() asks it for its
// URLs.
AgentProcess::AgentProcess(const SignalServerProcess& server, const std::string& folderName, AgentBuild build)
    : build_(build), server_(&server) {
    root_ = tmp_.path() / pathFromUtf8(folderName);
    watch_ = root_ / "share";
    fs::create_directories(watch_);
    fs::create_directories(root_ / "run");
    if (build_ == AgentBuild::Linux) {
        exe_ = root_ / "oskelo-agent";
        // A hard link spares a copy but needs the temp and build folders on one file system;
        // otherwise this throws.
        fs::create_hard_link(fs::path(buildDir()) / "oskelo-agent", exe_);
    } else {
        exe_ = root_ / "oskelo-agent.exe";
        // Throws when the Windows tree is not built, as windowsAgentPath() is then empty.
        fs::copy_file(windowsAgentPath(), exe_);
    }
}

// The agent is ended here, before the members go, so it no longer runs in its folder when tmp_ is
// destroyed.
AgentProcess::~AgentProcess() {
    if (proc_.started()) proc_.stop(2s);
}

// Under Wine, /tmp/a/share becomes Z:\tmp\a\share.
std::string AgentProcess::agentPath(const fs::path& p) const {
    if (build_ == AgentBuild::Linux) return p.string();
    std::string s = kWineRootDrive + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// The inverse of agentPath(): Z:\tmp\a becomes /tmp/a. Text without the drive prefix only has its
// backslashes turned.
fs::path AgentProcess::localPath(const std::string& agentText) const {
    if (build_ == AgentBuild::Linux) return agentText;
    std::string s = agentText;
    if (s.rfind(kWineRootDrive, 0) == 0) s.erase(0, std::string(kWineRootDrive).size());
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

bool AgentProcess::start() {
    ChildOptions co;
    // The empty display variables keep the agent headless whatever session the test runs in; the
    // runtime folder is this agent's own.
    co.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    const std::vector<std::string> options = {"-dir", agentPath(watch_), "-url", server_->httpURL(),
                                              "-ws", server_->wsURL()};
    bool started = false;
    if (build_ == AgentBuild::Linux) {
        started = proc_.start(exe_.string(), options, co, &error_);
    } else {
        endWineServer(agentWinePrefix());
        co.env.emplace_back("OSKELO_WINEPREFIX", agentWinePrefix());
        std::vector<std::string> args = {sourceDir() + "/scripts/wine-test.sh", windowsBuildDir(), exe_.string()};
        args.insert(args.end(), options.begin(), options.end());
        started = proc_.start("/bin/bash", args, co, &error_);
    }
    if (!started) return false;
    // The limit holds for each line, not for the whole start, since each readLine() call gets it
    // anew.
    while (auto line = proc_.readLine(build_ == AgentBuild::Linux ? kStartLimit : kWineStartLimit)) {
        const std::string dl = "Папка загрузок: ";
        const std::string ui = "Панель управления: http://127.0.0.1:";
        // Takes effect only if printed before the dashboard line, where reading stops; otherwise
        // downloads_ stays empty.
        if (line->starts_with(dl)) downloads_ = localPath(line->substr(dl.size()));
        if (line->starts_with(ui)) {
            // stoi stops at the first character that is no digit, so "8080/" gives 8080.
            port_ = std::stoi(line->substr(ui.size()));
            return true;
        }
    }
    error_ = "no dashboard address printed";
    return false;
}

std::optional<json::object> AgentProcess::state() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/api/state");
    if (!r || r->status != 200) return std::nullopt;
    return json::parse(r->body).as_object();
}

// Status 0 means that no HTTP reply came. Error replies are parsed too, so their body must also be
// a JSON object.
std::pair<int, json::object> AgentProcess::receive(const std::string& link) {
    httplib::Client c("127.0.0.1", port_);
    json::object body{{"token", link}};
    auto r = c.Post("/api/receive", json::serialize(body), "application/json");
    if (!r) return {0, {}};
    return {r->status, json::parse(r->body).as_object()};
}

std::optional<std::map<std::string, std::string>> AgentProcess::waitForLinks(std::size_t count,
                                                                             std::chrono::milliseconds timeout) {
    std::map<std::string, std::string> links;
    const bool all = waitUntil(
        [&] {
            auto st = state();
            if (!st) return false;
            // Rebuilt on each poll, so the result comes from one snapshot.
            links.clear();
            for (auto& f : st->at("files").as_array()) {
                auto& o = f.as_object();
                if (!str(o.at("link")).empty()) links[str(o.at("name"))] = str(o.at("link"));
            }
            // Exactly `count`: with more links than that the wait goes on. Files of the same name
            // share one entry and count once.
            return links.size() == count;
        },
        timeout, kPoll);
    if (!all) return std::nullopt;
    return links;
}

// On timeout `last` holds the latest record seen, or is empty if the job never appeared, so
// callers must check its status. A refused request returns at once with `last` empty.
AgentProcess::Download AgentProcess::downloadToTheEnd(const std::string& link, std::chrono::milliseconds timeout) {
    Download d;
    std::tie(d.status, d.started) = receive(link);
    if (d.status != 200) return d;
    const std::string id = str(d.started.at("id"));
    json::object& last = d.last;
    waitUntil(
        [&] {
            auto st = state();
            if (!st) return false;
            auto j = findBy(st->at("downloads").as_array(), "id", id);
            if (!j) return false;
            last = *j;
            auto s = str(last.at("status"));
            return s == "done" || s == "error" || s == "cancelled";
        },
        timeout, kPoll);
    return d;
}

// An unreachable agent gives -1 as well.
std::int64_t AgentProcess::downloadCount(const std::string& name) {
    auto st = state();
    if (!st) return -1;
    auto f = findBy(st->at("files").as_array(), "name", name);
    return f ? f->at("downloads").as_int64() : -1;
}

}  // namespace oskelo::test
