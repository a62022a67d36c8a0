// Clipboard writer for Linux desktops: hands the text to wl-copy under Wayland, else to xclip or
// xsel on an X display. Without a display or any of these programs every write fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/host_facilities.h"

extern char** environ;

namespace oskelo {

namespace {

// The clipboard programs keep serving the selection from a forked child; the one we start exits
// once it has read the text. One that hangs is ended after this.
constexpr std::chrono::seconds kCopyTimeout{3};

bool hasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Full path of an executable found on PATH, or none.
std::optional<std::string> findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string all(path);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The program and arguments that put stdin on the clipboard here, or none.
std::optional<std::vector<std::string>> chooseCopyCommand() {
    if (hasEnv("WAYLAND_DISPLAY")) {
        if (auto p = findOnPath("wl-copy")) return std::vector<std::string>{*p};
    }
    if (hasEnv("DISPLAY")) {
        if (auto p = findOnPath("xclip")) return std::vector<std::string>{*p, "-selection", "clipboard"};
        if (auto p = findOnPath("xsel")) return std::vector<std::string>{*p, "--clipboard", "--input"};
    }
    return std::nullopt;
}

Error systemError(const std::string& what, int err) {
    return Error::system(what + ": " + std::strerror(err), err);
}

// Runs the command with `text` on its standard input and waits for it to exit.
Status runWithInput(const std::vector<std::string>& command, const std::string& text) {
    int sv[2];
    // A socket pair rather than a pipe: send() with MSG_NOSIGNAL cannot raise SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return systemError("socketpair", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return systemError("posix_spawn " + command[0], rc);
    }

    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(sv[0], text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the program stopped reading; its exit status tells
        }
        sent += static_cast<std::size_t>(n);
    }
    ::close(sv[0]);

    const auto deadline = std::chrono::steady_clock::now() + kCopyTimeout;
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return systemError("waitpid", errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return Error(command[0] + " did not finish");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Error(command[0] + " failed with status " + std::to_string(status));
    if (sent < text.size()) return Error(command[0] + " did not take the whole text");
    return {};
}

class LinuxClipboard final : public Clipboard {
public:
    Status init() override {
        std::lock_guard lk(m_);
        command_ = chooseCopyCommand();
        initialised_ = true;
        if (!command_) return Error("no clipboard: no display or no wl-copy, xclip or xsel");
        return {};
    }

    Status writeText(const std::string& text) override {
        std::vector<std::string> command;
        {
            std::lock_guard lk(m_);
            if (!initialised_) {
                command_ = chooseCopyCommand();
                initialised_ = true;
            }
            if (!command_) return Error("no clipboard: no display or no wl-copy, xclip or xsel");
            command = *command_;
        }
        std::lock_guard serial(writeMu_);  // one copy at a time; the last one wins
        return runWithInput(command, text);
    }

private:
    std::mutex m_;
    std::mutex writeMu_;
    bool initialised_ = false;
    std::optional<std::vector<std::string>> command_;
};

}  // namespace

std::shared_ptr<Clipboard> makeHostClipboard() { return std::make_shared<LinuxClipboard>(); }

}  // namespace oskelo
