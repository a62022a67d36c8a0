// The download worker: one download on a signaling connection of its own, from "join" to the
// renamed file, recording its progress in its job.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/one_shot.h"
#include "base/result.h"

namespace oskelo {

class WebSocketClient;
class Downloads;
class TaskRunner;
class UiHooks;
struct DownloadJob;
namespace rtc {
class WebRtc;
}

// Workers that run at the same time, each on a task of its own (and its cancel watcher on
// another); the worker of a later job waits, its job "connecting", until one of them has ended.
inline constexpr std::size_t kMaxRunningDownloads = 32;

// How long a download waits for its sender before it ends in "error": from "joined" to the
// sender's offer, and from the offer to a connected peer connection. Tests shorten them.
struct DownloadWaits {
    std::chrono::milliseconds offer{std::chrono::seconds(30)};
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
};

// What every worker uses; the components outlive the workers.
struct DownloadWorkerContext {
    std::shared_ptr<WebSocketClient> ws;
    std::shared_ptr<rtc::WebRtc> rtc;
    std::string wsURL;
    std::string baseURL;
    Downloads& downloads;
    UiHooks& ui;
    TaskRunner& tasks;  // runs each worker's cancel watcher and its timers
    DownloadWaits waits{};
};

// A worker whose task could not start: the job ends in "error" with the reason, and its
// workerDone is raised.
void failUnstartedWorker(const DownloadWorkerContext& context, DownloadJob& job, const Error& why);

// Runs one download to its end, on the caller's thread, and raises the job's workerDone last. A
// job cancelled while its worker waited for its turn ends at once.
void runDownloadWorker(const DownloadWorkerContext& context, OneShotPtr cancel,
                       std::shared_ptr<DownloadJob> job, std::string downloadDir);

}  // namespace oskelo
