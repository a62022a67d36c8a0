// The download jobs: starting one from a pasted link, cancelling, clearing finished ones, listing,
// and the updates a job's worker makes as it goes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/one_shot.h"
#include "base/result.h"
#include "receiving/download_job.h"

namespace oskelo {

class UiHooks;

// Thread-safe. dlMu guards the table and the changing fields of every job in it; it is a leaf:
// no other lock is taken and no callback runs while it is held.
class Downloads {
public:
    // True when the token is one of this agent's own shares.
    using IsOwnShare = std::function<bool(const std::string& token)>;
    // The folder a new download goes to.
    using DownloadFolder = std::function<std::string()>;
    // Starts the worker of a new job; it must not wait for the worker.
    using StartWorker =
        std::function<void(OneShotPtr cancel, std::shared_ptr<DownloadJob> job, std::string folder)>;

    Downloads(UiHooks& ui, IsOwnShare isOwnShare, DownloadFolder folder, StartWorker startWorker);
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    Result<std::shared_ptr<DownloadJob>> startDownloadByToken(const std::string& text);
    Status cancelDownload(const std::string& id);
    int clearFinishedDownloads();
    // Copies, newest first.
    std::vector<DownloadJob> listDownloads() const;
    // A copy of one job as it stands.
    DownloadJob snapshot(const DownloadJob& job) const;

    // The worker's changes to its job, made under dlMu; `f` must only touch the job.
    template <class F>
    auto update(F&& f) {
        std::unique_lock lk(dlMu_);
        return f();
    }
    // A read of a job's changing fields under dlMu.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lk(dlMu_);
        return f();
    }

    // Tells every job's worker to end, leaving the jobs as they are (the agent is going away).
    void cancelAll();

    // Puts a ready-made job into the table, for tests and benchmarks.
    void adopt(std::shared_ptr<DownloadJob> job);

private:
    UiHooks& ui_;
    const IsOwnShare isOwnShare_;
    const DownloadFolder folder_;
    const StartWorker startWorker_;

    mutable std::shared_mutex dlMu_;
    std::map<std::string, std::shared_ptr<DownloadJob>> downloads_;
};

}  // namespace oskelo
