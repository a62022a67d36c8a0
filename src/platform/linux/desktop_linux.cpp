// Desktop operations on Linux: flock-based single-instance lock, zenity/notify-send for the
// notice box and the folder picker (stderr and "not chosen" without a display), /proc/self/exe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/desktop.h"
#include "platform/folder_picker_script.h"
#include "platform/host_facilities.h"
#include "platform/linux/shell_commands_linux.h"
#include "platform/process_runner.h"

namespace oskelo {

namespace {

constexpr const char* kLockFileName = "oskelo-share-agent.lock";

constexpr const char* kDashboardFileName = "oskelo-share-agent.dashboard";

class FlockInstanceLock : public InstanceLock {
public:
    FlockInstanceLock(int fd, std::string dashboardFile) : fd_(fd), dashboardFile_(std::move(dashboardFile)) {}
    ~FlockInstanceLock() override { release(); }
    void release() override {
        if (fd_ < 0) return;
        ::unlink(dashboardFile_.c_str());
        flock(fd_, LOCK_UN);
        close(fd_);
        fd_ = -1;
    }
    // Written whole under a temporary name, then renamed: a reader sees the old file or the new.
    void publishDashboard(const std::string& address) override {
        if (fd_ < 0 || address.empty()) return;
        const std::string tmp = dashboardFile_ + ".new";
        std::FILE* f = std::fopen(tmp.c_str(), "we");
        if (!f) return;
        const bool ok = std::fputs((address + "\n").c_str(), f) >= 0;
        if (std::fclose(f) == 0 && ok) {
            if (std::rename(tmp.c_str(), dashboardFile_.c_str()) == 0) return;
        }
        ::unlink(tmp.c_str());
    }

private:
    int fd_;
    std::string dashboardFile_;
};

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool displayPresent() { return !envText("DISPLAY").empty() || !envText("WAYLAND_DISPLAY").empty(); }

constexpr const char* kNoDesktopForFolders = "папку не открыть: нет графического окружения";
constexpr const char* kNoOpenerProgram = "папку не открыть: нет программы для открытия папок";

// True when an executable of that name lies in a folder of PATH.
bool onSearchPath(const std::string& program) {
    const std::string path = envText("PATH");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The per-user lock file: in the user's runtime folder, else in the temp folder with the uid.
std::string lockFilePath() {
    std::string runtime = envText("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime + "/" + kLockFileName;
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    return tmp + "/oskelo-share-agent-" + std::to_string(getuid()) + ".lock";
}

// The running agent's dashboard address, in a file beside the lock.
std::string dashboardFilePath() {
    return (std::filesystem::path(lockFilePath()).parent_path() / kDashboardFileName).string();
}

// The first line of the running agent's address file; empty when there is none.
std::string readRunningDashboard() {
    std::FILE* f = std::fopen(dashboardFilePath().c_str(), "re");
    if (!f) return "";
    char line[512] = {};
    std::string out;
    if (std::fgets(line, sizeof line, f)) out = line;
    std::fclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class LinuxDesktop : public Desktop {
public:
    explicit LinuxDesktop(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

    InstanceLockResult acquireSingleInstance() override {
        InstanceLockResult r;
        int fd = open(lockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return r;  // no lock can be made: go on as the only instance
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            const bool held = errno == EWOULDBLOCK;
            close(fd);
            r.acquired = !held;
            if (held) r.runningDashboard = readRunningDashboard();
            return r;
        }
        // An address left by an agent that did not end cleanly names no running dashboard.
        ::unlink(dashboardFilePath().c_str());
        r.lock = std::make_unique<FlockInstanceLock>(fd, dashboardFilePath());
        return r;
    }

    void showInfoBox(const std::string& title, const std::string& text) override {
        if (displayPresent() && runner_) {
            auto z = runner_->run({"zenity", {"--info", "--no-markup", "--title=" + title, "--text=" + text}});
            if (z) return;
            auto n = runner_->run({"notify-send", {title, text}});
            if (n) return;
        }
        std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    }

    bool folderPickerAvailable() override { return displayPresent() && runner_ && onSearchPath("zenity"); }

    std::optional<std::string> pickFolderDialog(const std::string& prompt) override {
        if (!displayPresent() || !runner_) return std::nullopt;
        ProcessRequest req{"zenity", {"--file-selection", "--directory", "--title=" + prompt}};
        req.captureStdout = true;
        req.hideWindow = true;
        return folderFromPickerRun(runner_->run(req));
    }

    std::string getExePath() override {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) return p.string();
        return "";
    }

    bool isAutostartEnabled() override { return linux_shell::isAutostartEnabled(); }
    Status setAutostart(bool enable) override { return linux_shell::setAutostart(enable, getExePath()); }
    void openURL(const std::string& url) override {
        if (runner_) linux_shell::openURL(*runner_, url);
    }
    void openDirectory(const std::string& dir) override { (void)tryOpenDirectory(dir); }
    Status tryOpenDirectory(const std::string& dir) override {
        // Without a display the opener starts but shows nothing.
        if (!displayPresent()) return Error(kNoDesktopForFolders);
        if (!runner_) return Error(kNoOpenerProgram);
        return linux_shell::openDirectory(*runner_, dir);
    }

private:
    std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace

std::shared_ptr<Desktop> makeHostDesktop(std::shared_ptr<ProcessRunner> runner) {
    return std::make_shared<LinuxDesktop>(std::move(runner));
}

}  // namespace oskelo
