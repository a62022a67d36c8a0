#include "core/startup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/utf8_path.h"
#include "core/agent.h"
#include "core/config.h"
#include "core/folder_files.h"
#include "core/options.h"
#include "base/path_rules.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/tray.h"

namespace oskelo {

std::string firstRunNotice(const std::string& watchDir, const std::string& downloadDir) {
    return "Программа успешно запущена в фоновом режиме.\n\n• Папка раздачи файлов:\n" + watchDir +
           "\n\n• Папка входящих загрузок:\n" + downloadDir +
           "\n\nИщите зелёный значок со стрелкой в системном трее и выберите «Управление закачками».";
}

std::string alreadyRunningText(const std::string& runningDashboard) {
    if (runningDashboard.empty()) return kAlreadyRunningText;
    return "Приложение Oskelo Share уже работает в фоновом режиме.\n\nПанель управления: " + runningDashboard;
}

std::string getExeDir(Desktop& desktop) {
    std::string exe = desktop.getExePath();
    if (!exe.empty()) return pathToUtf8(pathFromUtf8(exe).parent_path());
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : pathToUtf8(cwd);
}

namespace {

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void printError(const std::string& line) { std::fputs(("oskelo-agent: " + line + "\n").c_str(), stderr); }

}  // namespace

int runStartup(int argc, char** argv, Platform platform, StartupHooks hooks) {
    if (!platform.desktop) {
        std::fputs("oskelo-agent: no desktop facility\n", stderr);
        return 1;
    }
    Desktop& desktop = *platform.desktop;
    if (!hooks.stop) hooks.stop = std::make_shared<OneShot>();

    // 1-2. One agent per user session; the lock is held until start-up returns.
    InstanceLockResult instance = desktop.acquireSingleInstance();
    if (!instance.acquired) {
        desktop.showInfoBox(kAlreadyRunningTitle, alreadyRunningText(instance.runningDashboard));
        return 0;
    }
    struct LockRelease {
        InstanceLock* lock;
        ~LockRelease() {
            if (lock) lock->release();
        }
    } lockRelease{instance.lock.get()};

    // 3. Fixed names beside the executable.
    const std::string exeDir = getExeDir(desktop);
    const std::string defaultShareDir = joinPath(exeDir, kDefaultShareDirName);
    const std::string defaultDownloadDir = joinPath(exeDir, kDefaultDownloadDirName);
    const std::string configPath = joinPath(exeDir, kConfigFileName);

    // 4. Options.
    Options opts;
    if (int status = parseCommandLine(argc, argv, opts); status >= 0) return status;

    // 5-6. The two folders.
    SettledFolders folders;
    if (!opts.dir.empty()) {
        // The forced watch folder must not be the download folder, or every download would be
        // shared again: the download folder then moves beside it.
        folders.watchDir = opts.dir;
        folders.downloadDir = downloadDirFor(opts.dir, defaultDownloadDir);
        createFolderWithParents(folders.watchDir);
        createFolderWithParents(folders.downloadDir);
        saveConfig(configPath, folders.watchDir, folders.downloadDir);
    } else {
        folders = loadOrInitConfig(desktop, configPath, defaultShareDir, defaultDownloadDir);
    }

    // 7. Partial files left by an earlier run.
    cleanupPartFiles({folders.watchDir, folders.downloadDir});
    printLine("Папка раздачи: " + folders.watchDir);
    printLine("Папка загрузок: " + folders.downloadDir);

    // 8-10. The Agent lives until the process ends; tasks may still use it while the process
    // exits. Building it starts nothing but its task pool, which then shows the notice.
    auto tray = platform.tray;
    auto desk = platform.desktop;
    auto clipboard = platform.clipboard;
    auto* agent = new Agent(AgentSettings{opts.ws, opts.url, configPath, folders.watchDir,
                                          folders.downloadDir},
                            std::move(platform));
    // The terminal's event lines, also when a tray is shown.
    agent->ui().setEventSink([](const std::string& line) { printLine(line); });

    // First-run notice, without waiting for it.
    if (folders.firstRun) {
        std::string text = firstRunNotice(folders.watchDir, folders.downloadDir);
        (void)agent->tasks().start([desk, text] { desk->showInfoBox(kStartedTitle, text); });
    }

    // Clipboard writer, once per process.
    if (clipboard) (void)clipboard->init();

    // 11. Dashboard.
    agent->startLocalDashboard();
    if (instance.lock) instance.lock->publishDashboard(agent->localUIURL());

    // 12. The tray takes the main thread; without one the reconnect loop runs and we wait.
    if (!agent->localUIURL().empty()) printLine("Панель управления: " + agent->localUIURL());
    if (tray && tray->available()) {
        hooks.stop->onRaise([tray] { tray->quit(); });
        tray->run(
            [agent, hooks, opts, folders] {
                if (hooks.trayReady)
                    hooks.trayReady(*agent, opts.url, folders.watchDir, folders.downloadDir);
                else if (auto started = agent->tasks().start([agent] { agent->session().runReconnectLoop(); });
                         !started)
                    printError(started.error().text);
            },
            [] {});
    } else {
        if (auto started = agent->tasks().start([agent] { agent->session().runReconnectLoop(); }); !started) {
            printError(started.error().text);
            return 1;
        }
        hooks.stop->wait();
    }

    // 13. The lock is released on return.
    return 0;
}

}  // namespace oskelo
