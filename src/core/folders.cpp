#include "core/agent.h"
#include "core/config.h"
#include "core/folder_files.h"
#include "core/path_rules.h"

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

Status Agent::setWatchDir(const std::string& dir) {
    if (samePath(dir, getDirs().downloadDir)) return Error(kWatchEqualsDownload);
    createFolderWithParents(dir);
    Dirs now;
    {
        // Checked again while storing: a download-folder change running at the same time must not
        // leave the two folders equal.
        std::unique_lock lk(dirMu);
        if (samePath(dir, downloadDir)) return Error(kWatchEqualsDownload);
        watchDir = dir;
        now = {watchDir, downloadDir};
    }
    saveConfig(configPath, now.watchDir, now.downloadDir);
    if (onDirsChange) onDirsChange(now.watchDir, now.downloadDir);
    dirCh.offer(dir);
    return {};
}

Status Agent::setDownloadDir(const std::string& dir) {
    if (samePath(dir, getDirs().watchDir)) return Error(kDownloadEqualsWatch);
    createFolderWithParents(dir);
    Dirs now;
    {
        std::unique_lock lk(dirMu);
        if (samePath(dir, watchDir)) return Error(kDownloadEqualsWatch);
        downloadDir = dir;
        now = {watchDir, downloadDir};
    }
    saveConfig(configPath, now.watchDir, now.downloadDir);
    if (onDirsChange) onDirsChange(now.watchDir, now.downloadDir);
    return {};
}

}  // namespace oskelo
