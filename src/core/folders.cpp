#include "core/folders.h"

#include "base/path_rules.h"
#include "core/config.h"
#include "core/folder_files.h"
#include "core/ui_hooks.h"

namespace oskelo {

namespace {
constexpr const char* kWatchEqualsDownload =
    "папка раздачи не должна совпадать с папкой входящих загрузок";
constexpr const char* kDownloadEqualsWatch =
    "папка входящих загрузок не должна совпадать с папкой раздачи";
}  // namespace

Folders::Folders(std::string configPath, std::string watchDir, std::string downloadDir, UiHooks& ui)
    : configPath_(std::move(configPath)), ui_(ui), dirs_{std::move(watchDir), std::move(downloadDir)} {}

Folders::Dirs Folders::getDirs() const {
    std::shared_lock lk(dirMu_);
    return dirs_;
}

// Stores `dir` as the folder `field` after checking it against the folder `other` (checked again
// while storing: a change of the other folder running at the same time must not leave the two
// equal), then saves config.json and reports both folders. Returns the folders as stored.
Result<Folders::Dirs> Folders::store(std::string Dirs::*field, std::string Dirs::*other,
                                     const std::string& dir, const char* equalText) {
    {
        std::shared_lock lk(dirMu_);
        if (samePath(dir, dirs_.*other)) return Error(equalText);
    }
    createFolderWithParents(dir);
    Dirs now;
    {
        std::unique_lock lk(dirMu_);
        if (samePath(dir, dirs_.*other)) return Error(equalText);
        dirs_.*field = dir;
        now = dirs_;
    }
    saveConfig(configPath_, now.watchDir, now.downloadDir);
    ui_.dirs(now.watchDir, now.downloadDir);
    return now;
}

Status Folders::setWatchDir(const std::string& dir) {
    auto stored = store(&Dirs::watchDir, &Dirs::downloadDir, dir, kWatchEqualsDownload);
    if (!stored) return stored.error();
    switchQueue_.offer(dir);
    return {};
}

Status Folders::setDownloadDir(const std::string& dir) {
    auto stored = store(&Dirs::downloadDir, &Dirs::watchDir, dir, kDownloadEqualsWatch);
    if (!stored) return stored.error();
    return {};
}

}  // namespace oskelo
