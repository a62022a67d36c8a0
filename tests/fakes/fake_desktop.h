// A Desktop for tests: scripted folder-picker answers, recorded notice boxes and prompts.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace oskelo::test {

// Stands in for the desktop in tests: calls are recorded in lists and answered from values the
// test sets beforehand. The lists and the picker's queue share m_, and the accessors return copies
// made under it, so a test can read them while other threads call in. The plain public fields are
// outside that lock, so they must be set before another thread can use them.
class FakeDesktop : public Desktop {
public:
    // Answers handed out by pickFolderDialog, in order; "not chosen" once they run out.
    void queuePickerAnswer(std::optional<std::string> answer) {
        std::lock_guard lk(m_);
        // A queued nullopt scripts a cancelled dialog between real answers: after nullopt and
        // "/a", the calls return nothing, then "/a", then nothing again.
        answers_.push_back(std::move(answer));
    }
    std::vector<std::string> prompts() const {
        std::lock_guard lk(m_);
        return prompts_;
    }
    std::vector<std::pair<std::string, std::string>> infoBoxes() const {
        std::lock_guard lk(m_);
        return boxes_;
    }
    std::vector<std::string> openedURLs() const {
        std::lock_guard lk(m_);
        return urls_;
    }
    std::vector<std::string> openedDirs() const {
        std::lock_guard lk(m_);
        return dirs_;
    }
    std::vector<bool> autostartRequests() const {
        std::lock_guard lk(m_);
        return autostartRequests_;
    }
    std::string exePath;
    bool instanceAlreadyHeld = false;
    std::atomic<bool> autostart{false};
    // setAutostart fails and leaves the setting when set; `whileSettingAutostart` runs first.
    std::atomic<bool> autostartFails{false};
    std::function<void()> whileSettingAutostart;

    InstanceLockResult acquireSingleInstance() override {
        InstanceLockResult r;
        r.acquired = !instanceAlreadyHeld;
        return r;
    }
    void showInfoBox(const std::string& title, const std::string& text) override {
        std::lock_guard lk(m_);
        boxes_.emplace_back(title, text);
    }
    std::optional<std::string> pickFolderDialog(const std::string& prompt) override {
        std::lock_guard lk(m_);
        prompts_.push_back(prompt);
        // The prompt is already recorded here, so prompts() also counts the dialogs that had no
        // answer.
        if (answers_.empty()) return std::nullopt;
        auto a = std::move(answers_.front());
        answers_.pop_front();
        return a;
    }
    std::string getExePath() override { return exePath; }
    bool isAutostartEnabled() override { return autostart; }
    Status setAutostart(bool enable) override {
        {
            std::lock_guard lk(m_);
            autostartRequests_.push_back(enable);
        }
        // The hook runs with m_ released, because the mutex is not recursive and the hook may call
        // autostartRequests(). It sees the new request but the old setting, and can still set
        // autostartFails for this same call.
        if (whileSettingAutostart) whileSettingAutostart();
        if (autostartFails) return Error("autostart tool failed");
        autostart = enable;
        return {};
    }
    void openURL(const std::string& url) override {
        std::lock_guard lk(m_);
        urls_.push_back(url);
    }
    void openDirectory(const std::string& dir) override {
        std::lock_guard lk(m_);
        dirs_.push_back(dir);
    }
    bool folderPickerAvailable() override { return pickerAvailable; }
    Status tryOpenDirectory(const std::string& dir) override {
        // Recording comes first, so openedDirs() includes opens that then fail. openDirectory
        // takes m_ itself, so it must not be held here.
        openDirectory(dir);
        if (openFailure.empty()) return {};
        return Error(openFailure);
    }
    // This only changes what folderPickerAvailable reports; pickFolderDialog serves its queue
    // either way.
    std::atomic<bool> pickerAvailable{true};
    std::string openFailure;  // set before the request that fails

private:
    mutable std::mutex m_;
    std::deque<std::optional<std::string>> answers_;
    std::vector<std::string> prompts_;
    std::vector<std::pair<std::string, std::string>> boxes_;
    std::vector<std::string> urls_;
    std::vector<std::string> dirs_;
    std::vector<bool> autostartRequests_;
};

}  // namespace oskelo::test
