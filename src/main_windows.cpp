// oskelo-agent for Windows: a windowed program (no console) whose arguments arrive in UTF-16;
// wires the host's facilities into start-up, as main.cpp does on Linux.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/one_shot.h"
#include "core/startup.h"
#include "platform/platform.h"
#include "platform/windows/stop_requests_windows.h"
#include "platform/windows/utf16_windows.h"
#include "shell/tray_ready.h"

namespace {

// Time the main thread gets to finish after Windows asked the program to end; the process ends
// anyway then (the system releases the instance mutex with the process).
constexpr auto kStopGrace = std::chrono::milliseconds(3000);

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(oskelo::win::toUtf8(argv[i]));
    std::vector<char*> argPointers;
    for (auto& a : args) argPointers.push_back(a.data());
    argPointers.push_back(nullptr);

    auto stop = std::make_shared<oskelo::OneShot>();
    auto finished = std::make_shared<oskelo::OneShot>();
    oskelo::win::StopRequests stopRequests(stop, finished, kStopGrace);

    oskelo::StartupHooks hooks;
    hooks.stop = stop;
    hooks.trayReady = oskelo::startTrayMenu;
    int status = oskelo::runStartup(argc, argPointers.data(), oskelo::makeHostPlatform(), std::move(hooks));
    finished->raise();
    std::fflush(nullptr);
    // Running tasks end with the process; no destructors run under their feet.
    std::_Exit(status);
}
