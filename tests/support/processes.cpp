/*
 * Holds the parts of child handling that are the same on each platform, built on the platform's
 * fillBuffer(), wait(), terminate() and kill(). Output gathers in buf_, from which readLine() and
 * readAll() both take, so they can be mixed without losing text.
 */
#include "support/processes.h"

#include <thread>

#include "support/test_support.h"

namespace oskelo::test {

std::string builtProgram(const std::string& name) {
#ifdef _WIN32
    return buildDir() + "/" + name + ".exe";
#else
    return buildDir() + "/" + name;
#endif
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // On timeout a partial line stays in buf_ for the next call; at end of output it is
        // returned as the last line.
        if (!fillBuffer(until)) {
            if (eof_ && !buf_.empty()) {
                std::string line;
                line.swap(buf_);
                return line;
            }
            return std::nullopt;
        }
    }
}

// Also returns what earlier calls left in buf_, and on timeout whatever has come so far.
std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (fillBuffer(until)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
}

// Gives -1 for a child never started, or one not reaped within 10 s of kill().
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!started_) return -1;
    terminate();
    if (auto st = wait(grace)) return *st;
    kill();
    return wait(std::chrono::seconds(10)).value_or(-1);
}

SignalServerProcess::SignalServerProcess(std::vector<std::string> extraArgs) {
    std::vector<std::string> args{"-listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!proc_.start(builtProgram("oskelo-signal"), args, {}, &error_)) return;
    auto line = proc_.readLine(std::chrono::seconds(10));
    if (!line) {
        error_ = "oskelo-signal printed no address";
        return;
    }
    auto colon = line->rfind(':');
    if (colon == std::string::npos) {
        error_ = "unexpected first line: " + *line;
        return;
    }
    try {
        port_ = std::stoi(line->substr(colon + 1));
    } catch (...) {
        error_ = "unexpected first line: " + *line;
        port_ = 0;
    }
}

SignalServerProcess::~SignalServerProcess() { proc_.stop(std::chrono::seconds(2)); }

std::string SignalServerProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string SignalServerProcess::wsURL() const { return "ws://" + address() + "/ws"; }
std::string SignalServerProcess::httpURL() const { return "http://" + address(); }

}  // namespace oskelo::test
