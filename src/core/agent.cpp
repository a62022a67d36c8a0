#include "core/agent.h"

#include "receiving/download_job.h"
#include "sharing/shared_file.h"

namespace oskelo {

Agent::Agent(AgentSettings s, Platform p)
    : wsURL(std::move(s.wsURL)),
      baseURL(std::move(s.baseURL)),
      platform(std::move(p)),
      folders_(std::move(s.configPath), std::move(s.watchDir), std::move(s.downloadDir), ui_),
      registry_(tasks, folders_, link_, ui_, platform.clipboard, baseURL),
      monitor_(tasks, folders_, registry_),
      transfers_(registry_, link_, ui_, platform.rtc),
      workerContext_{platform.ws, platform.rtc, wsURL, baseURL, downloads_, ui_},
      downloads_(
          ui_, [this](const std::string& token) { return registry_.findFileByToken(token) != nullptr; },
          [this] { return folders_.getDirs().downloadDir; },
          [this](OneShotPtr cancel, std::shared_ptr<DownloadJob> job, std::string folder) {
              TaskRunner::spawn([this, cancel, job, folder] {
                  runDownloadWorker(workerContext_, cancel, job, folder);
              });
          }) {}

// The pool goes first, so that no timer or short task runs against state being destroyed.
Agent::~Agent() { tasks.stop(); }

}  // namespace oskelo
