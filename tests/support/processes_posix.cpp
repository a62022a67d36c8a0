/*
 * Starts children with posix_spawn and reads their stdout through a pipe. start() sets pid_ and
 * outFd_; fillBuffer() moves output into buf_ and marks its end in eof_. wait() reaps the child
 * and keeps the result in status_, which the signalling methods check first, because a reaped pid
 * may belong to another process.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

extern char** environ;

namespace oskelo::test {

ChildProcess::~ChildProcess() {
    // An unreaped child would stay behind as a zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, const ChildOptions& opts,
                         std::string* error) {
    auto fail = [&](const std::string& what, int err) {
        if (error) *error = what + ": " + std::strerror(err);
        return false;
    };
    // One object serves one child: pid_ is kept after the child ends, so a second start() fails.
    if (pid_ > 0) return fail("already started", EBUSY);

    int fds[2];
    // Close-on-exec keeps both ends out of other children; a stray write end elsewhere would hold
    // back the end of output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", errno);

    // The map lets opts.env replace an inherited variable instead of adding a second entry.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These pointers lead into envStrings, which must not change until the spawn is done.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate does not inherit close-on-exec, so the child keeps its stdout.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (opts.mergeStderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (!opts.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workingDir.c_str());

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now; left open, it would keep read() from ever reporting
    // the end.
    if (rc != 0) {
        ::close(fds[0]);
        return fail("cannot start " + program, rc);
    }
    pid_ = pid;
    started_ = true;
    outFd_ = fds[0];
    eof_ = false;
    buf_.clear();
    status_.reset();
    return true;
}

// May reap the child; wait() still returns the stored status afterwards.
bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    return !wait(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::fillBuffer(std::chrono::steady_clock::time_point until) {
    if (outFd_ < 0 || eof_) return false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Past the deadline, poll() still looks once without waiting, so output already there is
        // taken.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{outFd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char chunk[4096];
        ssize_t got = ::read(outFd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the last write end was closed; a read error is treated as the end too.
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

void ChildProcess::terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid() delivers a status only once, so later calls answer from the stored one.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
            return status_;
        }
        // With no such child to wait for, -1 is stored, which ends further waiting.
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            return status_;
        }
        // Checked after waitpid(), so a zero timeout still gets one look.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace oskelo::test
