/*
 * Runs a private session bus and tray watchers as child processes and follows them through the
 * lines they print. Both use the same script, which first reports the bus address and a process
 * ID. A watcher then prints a line for each registration, and the destructors end the children.
 */
#include "support/session_bus.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "support/test_support.h"

namespace oskelo::test {

namespace {

using namespace std::chrono_literals;

std::string watcherScript() { return sourceDir() + "/tests/platform/dbus/sni_watcher.py"; }

// "bus ADDRESS PID", the watcher script's first line.
bool readBusLine(ChildProcess& p, std::string& address, pid_t& pid) {
    // The 15 seconds apply to each line, and lines before the expected one are skipped.
    while (auto line = p.readLine(15s)) {
        if (line->rfind("bus ", 0) != 0) continue;
        std::istringstream in(line->substr(4));
        in >> address >> pid;
        return !address.empty() && pid > 0;
    }
    return false;
}

}  // namespace

bool sessionBusToolsPresent() {
    return ::access("/usr/bin/dbus-run-session", X_OK) == 0 && ::access(kSystemPython, X_OK) == 0;
}

PrivateSessionBus::PrivateSessionBus() {
    // dbus-run-session keeps the bus while its child, a watcher script that owns no name, runs.
    if (!holder_.start("/usr/bin/dbus-run-session", {"--", kSystemPython, watcherScript(), "--hold"})) return;
    // A line that fails to parse may have filled in the address, so it is cleared to report the
    // failure.
    if (!readBusLine(holder_, address_, holderPid_)) address_.clear();
}

PrivateSessionBus::~PrivateSessionBus() {
    if (holderPid_ > 0) ::kill(holderPid_, SIGTERM);  // dbus-run-session then ends the bus
    if (holder_.started() && !holder_.wait(5s)) holder_.stop(1s);
}

TrayWatcher::TrayWatcher(const std::string& busAddress) {
    ChildOptions o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    std::string address;
    if (proc_.start(kSystemPython, {watcherScript()}, o)) readBusLine(proc_, address, pid_);
}

TrayWatcher::~TrayWatcher() { stop(); }

std::optional<std::string> TrayWatcher::registered(std::chrono::milliseconds timeout) {
    while (auto line = proc_.readLine(timeout)) {
        // Takes the word after the 11-character prefix: "registered :1.5 /item" gives ":1.5".
        // Without a second space the rest of the line is taken.
        if (line->rfind("registered ", 0) == 0) return line->substr(11, line->find(' ', 11) - 11);
    }
    return std::nullopt;
}

void TrayWatcher::stop() {
    // Does nothing once the child has ended, so the destructor can follow an explicit stop.
    if (proc_.started() && proc_.running()) proc_.stop(3s);
}

}  // namespace oskelo::test
