// A private D-Bus session bus and minimal tray watchers for tests and benchmarks: the bus from
// dbus-run-session, the watcher from tests/platform/dbus/sni_watcher.py run by Debian's python3.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/processes.h"

namespace oskelo::test {

// Debian's own interpreter: the one python3-gi is built for, whatever comes first on PATH.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// True when dbus-run-session and the interpreter are installed.
bool sessionBusToolsPresent();

// The bus lives while this object does.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    const std::string& address() const { return address_; }  // empty when it did not start

private:
    ChildProcess holder_;
    std::string address_;
    pid_t holderPid_ = 0;
};

// An org.kde.StatusNotifierWatcher on the bus, as a panel's tray would own it.
class TrayWatcher {
public:
    explicit TrayWatcher(const std::string& busAddress);
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;
    bool ok() const { return pid_ > 0; }
    // The service name of the next item that registers; none on timeout.
    std::optional<std::string> registered(std::chrono::milliseconds timeout);
    void stop();

private:
    ChildProcess proc_;
    pid_t pid_ = 0;
};

}  // namespace oskelo::test
