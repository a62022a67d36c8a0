/*
 * Gives the Agent's download calls fixed answers: starting and cancelling return an error,
 * clearing reports zero removed, and the list is empty.
 */
#include "core/agent.h"
#include "receiving/download_job.h"

namespace oskelo {

Result<std::shared_ptr<DownloadJob>> Agent::startDownloadByToken(const std::string&) {
    return Error("not implemented");
}
Status Agent::cancelDownload(const std::string&) { return Error("загрузка не найдена"); }
int Agent::clearFinishedDownloads() { return 0; }
std::vector<DownloadJob> Agent::listDownloads() const { return {}; }
std::string downloadJobJson(const DownloadJob&) { return "{}"; }

}  // namespace oskelo
