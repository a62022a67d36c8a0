// Child processes for integration tests: start a built program, read its output, stop it.
// POSIX spawn and signals on Linux, CreateProcessW and the agent's stop window on Windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oskelo::test {

#ifdef _WIN32
// The exit code of a child that kill() (or terminate() without a stop window) ended.
inline constexpr int kKilledExitCode = 137;
#endif

struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the test's environment
    std::string workingDir;                                // empty: the test's own
    bool mergeStderr = false;                              // stderr into the stdout pipe; otherwise inherited
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` (a path) with `args` (argv[1..]); stdin is the null device, stdout a pipe.
    // Returns false and sets *error when the program cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args, const ChildOptions& opts = {},
               std::string* error = nullptr);

    bool started() const { return started_; }
#ifndef _WIN32
    int pid() const { return pid_; }
#endif
    bool running();

    // The next line of the child's stdout without its line feed; none on timeout or end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything the child writes until its stdout closes or the timeout passes.
    std::string readAll(std::chrono::milliseconds timeout);

    // Asks the child to end: SIGTERM; on Windows WM_CLOSE to the agent's stop window, and a
    // program without one is ended at once as by kill().
    void terminate();
    void kill();  // SIGKILL; TerminateProcess with exit code kKilledExitCode on Windows
    // Waits for the child to end; its exit code, or 128 + signal number when a signal ended it.
    // None when it still runs after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // terminate(), wait up to `grace`, then kill() and reap. Returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    bool fillBuffer(std::chrono::steady_clock::time_point until);  // false on timeout or EOF

    bool started_ = false;
#ifdef _WIN32
    void* process_ = nullptr;  // HANDLE
    void* outPipe_ = nullptr;  // HANDLE, the read end
    unsigned long processId_ = 0;
#else
    int pid_ = -1;
    int outFd_ = -1;
#endif
    bool eof_ = false;
    std::string buf_;
    std::optional<int> status_;
};

// The running test program itself, to start again as a child.
std::string selfExecutable();

// A program built into the build folder ("oskelo-signal" is oskelo-signal.exe on Windows).
std::string builtProgram(const std::string& name);

// oskelo-signal from the build folder, listening on a free loopback port.
class SignalServerProcess {
public:
    explicit SignalServerProcess(std::vector<std::string> extraArgs = {});
    ~SignalServerProcess();

    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }  // why it did not start
    int port() const { return port_; }
    std::string address() const;   // "127.0.0.1:PORT"
    std::string wsURL() const;     // "ws://127.0.0.1:PORT/ws"
    std::string httpURL() const;   // "http://127.0.0.1:PORT"
    ChildProcess& process() { return proc_; }

private:
    ChildProcess proc_;
    int port_ = 0;
    std::string error_;
};

}  // namespace oskelo::test
