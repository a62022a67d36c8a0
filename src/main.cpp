// oskelo-agent: wires the host's facilities into start-up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>

#include "base/one_shot.h"
#include "core/startup.h"
#include "platform/platform.h"
#include "shell/tray_ready.h"

namespace {

// Seconds the main thread gets to finish after a termination signal before the process ends
// anyway (the kernel releases the instance lock with the process).
constexpr auto kStopGrace = std::chrono::seconds(3);

#if defined(__GLIBC__)
// Heaps of the allocator. Each thread that meets a busy heap gets one of its own, up to this
// many, and the WebRTC stack's threads take turns with every packet: with one heap per thread
// those heaps hold a third of the agent's memory during a transfer, with too few the threads
// that hand packets to each other wait for each other's heap lock.
constexpr int kHeapsAtMost = 2;
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Before any thread has a heap.
    mallopt(M_ARENA_MAX, kHeapsAtMost);
#endif
    // Termination signals are taken by one thread (sigwait); every later thread inherits the
    // blocked mask, so it must be set before any facility starts a thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto stop = std::make_shared<oskelo::OneShot>();
    auto finished = std::make_shared<oskelo::OneShot>();
    try {
        std::thread([stopSignals, stop, finished] {
            int sig = 0;
            if (sigwait(&stopSignals, &sig) != 0) return;
            stop->raise();
            if (!finished->waitFor(kStopGrace)) {
                std::fflush(nullptr);
                std::_Exit(0);
            }
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "oskelo-agent: %s\n", e.what());
        return 1;
    }

    oskelo::StartupHooks hooks;
    hooks.stop = stop;
    hooks.trayReady = oskelo::startTrayMenu;
    int status = oskelo::runStartup(argc, argv, oskelo::makeHostPlatform(), std::move(hooks));
    finished->raise();
    std::fflush(nullptr);
    // Running tasks end with the process; no destructors run under their feet.
    std::_Exit(status);
}
