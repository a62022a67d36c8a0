// The program's entry: single instance, options, the two folders, the Agent, the dashboard,
// then the tray (or, without one, the reconnect loop while the main thread waits).
#pragma once

#include <functional>
#include <string>

#include "base/one_shot.h"
#include "platform/platform.h"

namespace oskelo {

class Agent;
class Desktop;

inline constexpr const char* kAlreadyRunningTitle = "Oskelo Share — Агент уже запущен";
inline constexpr const char* kAlreadyRunningText =
    "Приложение Oskelo Share уже работает в фоновом режиме.\n\n"
    "Ищите зелёный значок со стрелкой в системном трее.";
// The second start's text when the running agent left its dashboard's address.
std::string alreadyRunningText(const std::string& runningDashboard);
inline constexpr const char* kStartedTitle = "Oskelo Share — Агент запущен";

// The first-run notice naming both folders.
std::string firstRunNotice(const std::string& watchDir, const std::string& downloadDir);

// Folder of the running executable; the working folder when that is unknown; else empty.
std::string getExeDir(Desktop& desktop);

struct StartupHooks {
    // The tray's ready hook: builds the menu, installs the UI callbacks and starts the reconnect
    // loop and the menu loop. Without it, the reconnect loop is started alone.
    std::function<void(Agent& agent, const std::string& baseURL, const std::string& watchDir,
                       const std::string& downloadDir)>
        trayReady;
    // Raised to end the program (a termination signal); required.
    OneShotPtr stop;
};

// Runs start-up to the end of the program and returns the exit status. The Agent it builds is
// never destroyed: tasks still running end with the process.
int runStartup(int argc, char** argv, Platform platform, StartupHooks hooks);

}  // namespace oskelo
