#include "core/agent.h"
#include "receiving/download_job.h"

namespace oskelo {

void Agent::runDownloadWorker(OneShotPtr, std::shared_ptr<DownloadJob>, std::string) {}

}  // namespace oskelo
