// The assembly: builds the components, ties them together and fills the read loop's steps.
#include "core/agent.h"

#include "dashboard/dashboard_server.h"
#include "receiving/download_job.h"
#include "sharing/shared_file.h"

namespace oskelo {

Agent::Agent(AgentSettings s, Platform p)
    : wsURL_(std::move(s.wsURL)),
      baseURL_(std::move(s.baseURL)),
      platform_(std::move(p)),
      folders_(std::move(s.configPath), std::move(s.watchDir), std::move(s.downloadDir), ui_),
      registry_(tasks_, folders_, link_, ui_, platform_.clipboard, baseURL_),
      monitor_(tasks_, folders_, registry_, platform_.watchers),
      transfers_(registry_, link_, ui_, tasks_, platform_.rtc),
      session_(wsURL_, baseURL_, platform_.ws, link_, ui_, tasks_),
      workerContext_{platform_.ws, platform_.rtc, wsURL_, baseURL_, downloads_, ui_, tasks_, s.downloadWaits},
      downloadWorkers_(kMaxRunningDownloads, [this](std::function<void()> f) { return tasks_.start(std::move(f)); }),
      downloads_(
          ui_, [this](const std::string& token) { return registry_.findFileByToken(token) != nullptr; },
          [this] { return folders_.getDirs().downloadDir; },
          [this](OneShotPtr cancel, std::shared_ptr<DownloadJob> job, std::string folder) {
              // Marked before the push, so that a worker that begins at once clears it after.
              downloads_.update([&] { job->Queued = true; });
              const bool waits = downloadWorkers_.push(
                  {[this, cancel, job, folder] { runDownloadWorker(workerContext_, cancel, job, folder); },
                   [this, job](const Error& why) { failUnstartedWorker(workerContext_, *job, why); }});
              if (!waits) downloads_.update([&] { job->Queued = false; });
          }) {
    SessionSteps& steps = session_.steps();
    steps.connected = [this] { registry_.resetForSession(); };
    steps.startCompanion = [this](const OneShotPtr& done) { return monitor_.startSession(done); };
    steps.dispatch.on("answer", [this](const SignalMessage& m) { transfers_.handleAnswer(m); });
    steps.dispatch.on("candidate", [this](const SignalMessage& m) { transfers_.handleRemoteCandidate(m); });
    steps.dispatch.on("registered", [this](const SignalMessage& m) { registry_.handleRegistered(m); });
    steps.dispatch.on("peer_joined", [this](const SignalMessage& m) { transfers_.onPeerJoined(m.Token); });
}

// Nothing new is served, the workers are told to end, every tracked task is waited for, then the
// pool goes, so that no task, timer or short task runs against state being destroyed.
Agent::~Agent() {
    dashboard_.reset();
    downloads_.cancelAll();
    tasks_.stop();
}

std::string Agent::startLocalDashboard() {
    dashboard_ = std::make_unique<dashboard::DashboardServer>(dashboardParts());
    localUIURL_ = dashboard_->start();
    return localUIURL_;
}

}  // namespace oskelo
