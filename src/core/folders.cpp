#include "core/agent.h"
#include "core/config.h"
#include "core/folder_files.h"
#include "base/path_rules.h"

namespace oskelo {

namespace {
constexpr const char* kWatchEqualsDownload =
    "папка раздачи не должна совпадать с папкой входящих загрузок";
constexpr const char* kDownloadEqualsWatch =
    "папка входящих загрузок не должна совпадать с папкой раздачи";
}  // namespace

Agent::Dirs Agent::getDirs() const {
    std::shared_lock lk(dirMu);
    return {watchDir, downloadDir};
}

namespace {

// Stores `dir` as the folder `field` after checking it against the folder `other` (checked again
// while storing: a change of the other folder running at the same time must not leave the two
// equal), then saves config.json and reports both folders. Returns the folders as stored.
Result<Agent::Dirs> storeFolder(Agent& a, std::string Agent::*field, std::string Agent::*other,
                                const std::string& dir, const char* equalText) {
    {
        std::shared_lock lk(a.dirMu);
        if (samePath(dir, a.*other)) return Error(equalText);
    }
    createFolderWithParents(dir);
    Agent::Dirs now;
    {
        std::unique_lock lk(a.dirMu);
        if (samePath(dir, a.*other)) return Error(equalText);
        a.*field = dir;
        now = {a.watchDir, a.downloadDir};
    }
    saveConfig(a.configPath, now.watchDir, now.downloadDir);
    a.ui().dirs(now.watchDir, now.downloadDir);
    return now;
}

}  // namespace

Status Agent::setWatchDir(const std::string& dir) {
    auto stored = storeFolder(*this, &Agent::watchDir, &Agent::downloadDir, dir, kWatchEqualsDownload);
    if (!stored) return stored.error();
    dirCh.offer(dir);
    return {};
}

Status Agent::setDownloadDir(const std::string& dir) {
    auto stored = storeFolder(*this, &Agent::downloadDir, &Agent::watchDir, dir, kDownloadEqualsWatch);
    if (!stored) return stored.error();
    return {};
}

}  // namespace oskelo
