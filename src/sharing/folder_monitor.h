// The watch-folder monitor: the scan that registers a folder's files, and the watcher task that
// turns folder events into registrations and unregistrations and carries out folder switches.
#pragma once

#include <memory>
#include <string>

#include "base/one_shot.h"
#include "base/result.h"
#include "core/session.h"

namespace oskelo {

class FolderWatcher;
class FolderWatcherFactory;
struct FolderEvent;
class Folders;
class Registry;
class TaskRunner;

// Thread-safe; holds no lock of its own beyond the watcher task's inbox and debounce table,
// which are leaves. The registry and the folders are reached only through their operations.
class FolderMonitor {
public:
    FolderMonitor(TaskRunner& tasks, Folders& folders, Registry& registry,
                  std::shared_ptr<FolderWatcherFactory> watchers);
    FolderMonitor(const FolderMonitor&) = delete;
    FolderMonitor& operator=(const FolderMonitor&) = delete;

    // A session's monitor: a new watcher on the watch folder, its scan and its watcher task,
    // which ends when `done` is raised or when the companion is closed.
    Result<SessionCompanion> startSession(const OneShotPtr& done);

    void scanDir(const std::string& dir);
    // Runs until `done` is raised or the watcher's stream ends. Called on a task of its own.
    void watcherTask(FolderWatcher& watcher, std::string currentDir, OneShotPtr done);

private:
    class WriteDebounce;

    void handleEvent(WriteDebounce& debounce, const FolderEvent& ev);
    void switchFolder(FolderWatcher& watcher, std::string& currentDir, WriteDebounce& debounce);

    TaskRunner& tasks_;
    Folders& folders_;
    Registry& registry_;
    const std::shared_ptr<FolderWatcherFactory> watchers_;
};

}  // namespace oskelo
