// The assembly: builds the components, ties them together and fills the read loop's steps.
#include "core/agent.h"

#include "dashboard/dashboard_server.h"
#include "receiving/download_job.h"
#include "sharing/shared_file.h"

namespace oskelo {

Agent::Agent(AgentSettings s, Platform p)
    : wsURL(std::move(s.wsURL)),
      baseURL(std::move(s.baseURL)),
      platform(std::move(p)),
      folders_(std::move(s.configPath), std::move(s.watchDir), std::move(s.downloadDir), ui_),
      registry_(tasks, folders_, link_, ui_, platform.clipboard, baseURL),
      monitor_(tasks, folders_, registry_, platform.watchers),
      transfers_(registry_, link_, ui_, platform.rtc),
      session_(wsURL, baseURL, platform.ws, link_, ui_, tasks),
      workerContext_{platform.ws, platform.rtc, wsURL, baseURL, downloads_, ui_},
      downloads_(
          ui_, [this](const std::string& token) { return registry_.findFileByToken(token) != nullptr; },
          [this] { return folders_.getDirs().downloadDir; },
          [this](OneShotPtr cancel, std::shared_ptr<DownloadJob> job, std::string folder) {
              TaskRunner::spawn([this, cancel, job, folder] {
                  runDownloadWorker(workerContext_, cancel, job, folder);
              });
          }) {
    SessionSteps& steps = session_.steps();
    steps.connected = [this] { registry_.resetForSession(); };
    steps.startCompanion = [this](const OneShotPtr& done) { return monitor_.startSession(done); };
    steps.dispatch.on("answer", [this](const SignalMessage& m) { transfers_.handleAnswer(m); });
    steps.dispatch.on("candidate", [this](const SignalMessage& m) { transfers_.handleRemoteCandidate(m); });
    steps.dispatch.on("registered", [this](const SignalMessage& m) { registry_.handleRegistered(m); });
    // The set-up may wait for a record's lock and for the offer's write: a task of its own.
    steps.dispatch.on("peer_joined", [this](const SignalMessage& m) {
        TaskRunner::spawn([this, token = m.Token] { transfers_.handlePeerJoined(token); });
    });
}

std::string Agent::startLocalDashboard() {
    dashboard_ = std::make_unique<dashboard::DashboardServer>(dashboardParts());
    return dashboard_->start();
}

// The pool goes first, so that no timer or short task runs against state being destroyed.
Agent::~Agent() { tasks.stop(); }

}  // namespace oskelo
