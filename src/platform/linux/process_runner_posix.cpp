// Process runner on posix_spawnp: the program is looked up on PATH, arguments passed unchanged.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host_facilities.h"
#include "platform/process_runner.h"

extern char** environ;

namespace oskelo {

namespace {

// Children nobody waits for, reaped so that none lingers as a zombie: one thread looks at all of
// them in turn and exists only while some are left. A thread that cannot start is tried again
// with the next child.
class Reaper {
public:
    static Reaper& instance() {
        static auto* r = new Reaper;
        return *r;
    }
    void add(pid_t pid) {
        std::lock_guard lk(m_);
        pids_.push_back(pid);
        if (running_) return;
        try {
            std::thread([this] { loop(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Stays in the list for the next thread.
        }
    }

private:
    void loop() {
        for (;;) {
            {
                std::lock_guard lk(m_);
                std::erase_if(pids_, [](pid_t pid) {
                    int st = 0;
                    const pid_t r = waitpid(pid, &st, WNOHANG);
                    return r == pid || (r < 0 && errno != EINTR);
                });
                if (pids_.empty()) {
                    running_ = false;
                    return;
                }
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    static constexpr std::chrono::milliseconds kPollInterval{200};
    std::mutex m_;
    std::vector<pid_t> pids_;
    bool running_ = false;
};

class PosixProcessRunner : public ProcessRunner {
public:
    Result<ProcessResult> run(const ProcessRequest& req) override {
        std::vector<std::string> argvStore;
        argvStore.push_back(req.program);
        argvStore.insert(argvStore.end(), req.args.begin(), req.args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        const bool capture = req.wait && req.captureStdout;
        int pipeFds[2] = {-1, -1};
        if (capture && pipe2(pipeFds, O_CLOEXEC) != 0)
            return Error::system("не удалось создать канал: " + std::string(std::strerror(errno)), errno);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (capture) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        }
        // A child that is not waited for must not keep our standard streams' readers waiting.
        if (!req.wait) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        // The agent blocks or ignores some signals for itself; the child starts with defaults.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = 0;
        int rc = posix_spawnp(&pid, req.program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (capture) close(pipeFds[1]);
        if (rc != 0) {
            if (capture) close(pipeFds[0]);
            return Error::system("не удалось запустить " + req.program + ": " + std::strerror(rc), rc);
        }

        ProcessResult result;
        if (capture) {
            char buf[4096];
            for (;;) {
                ssize_t n = read(pipeFds[0], buf, sizeof buf);
                if (n > 0) {
                    result.stdoutText.append(buf, static_cast<std::size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
            close(pipeFds[0]);
        }
        if (!req.wait) {
            Reaper::instance().add(pid);
            return result;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return Error::system("waitpid: " + std::string(std::strerror(errno)), errno);
        }
        if (WIFEXITED(status))
            result.exitStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.exitStatus = 128 + WTERMSIG(status);
        else
            result.exitStatus = -1;
        return result;
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> makeHostProcessRunner() { return std::make_shared<PosixProcessRunner>(); }

}  // namespace oskelo
