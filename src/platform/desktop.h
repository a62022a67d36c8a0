// Desktop operations: single-instance lock, notice box, folder picker, executable path,
// autostart, opening links and folders.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace oskelo {

class InstanceLock {
public:
    virtual ~InstanceLock() = default;
    virtual void release() = 0;  // idempotent
    // Leaves the dashboard's address where a second start finds it (beside the lock, where the
    // system has a lock file); removed with the lock.
    virtual void publishDashboard(const std::string&) {}
};

struct InstanceLockResult {
    std::unique_ptr<InstanceLock> lock;  // may be null when no lock could be made
    bool acquired = true;
    // When not acquired: the running agent's dashboard address, if it left one; else empty.
    std::string runningDashboard;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual InstanceLockResult acquireSingleInstance() = 0;
    virtual void showInfoBox(const std::string& title, const std::string& text) = 0;  // blocks
    // Blocks until answered; nullopt when not chosen. The answer is already trimmed.
    virtual std::optional<std::string> pickFolderDialog(const std::string& prompt) = 0;
    // False when no picker can be shown here at all (no display, or no picker program).
    virtual bool folderPickerAvailable() { return true; }
    virtual std::string getExePath() = 0;  // empty when unknown
    virtual bool isAutostartEnabled() = 0;
    virtual Status setAutostart(bool enable) = 0;
    virtual void openURL(const std::string& url) = 0;         // does not wait
    virtual void openDirectory(const std::string& dir) = 0;   // cleans, creates, does not wait
    // openDirectory with its outcome: an error when no file manager could be started.
    virtual Status tryOpenDirectory(const std::string& dir) {
        openDirectory(dir);
        return {};
    }
};

}  // namespace oskelo
