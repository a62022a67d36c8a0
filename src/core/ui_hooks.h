// The three callbacks through which the agent tells its user interface (the tray, a test) what
// changed: the status line, the shared files and the two folders.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/hook_slot.h"

namespace oskelo {

struct SharedFile;  // sharing/shared_file.h

struct UiCallbacks {
    std::function<void(const std::string& text, bool online)> status{};
    // The number of shared files, and the record just added (null for any other change).
    std::function<void(int count, const std::shared_ptr<SharedFile>& file)> files{};
    std::function<void(const std::string& watchDir, const std::string& downloadDir)> dirs{};
};

// Thread-safe: each callback sits in a hook slot whose lock is a leaf, held only to swap or copy
// the callback; a callback runs with no lock of this class held, on the caller's thread.
class UiHooks {
public:
    // Replaces all three callbacks; an empty one means nobody listens.
    void install(UiCallbacks callbacks) {
        status_.set(std::move(callbacks.status));
        files_.set(std::move(callbacks.files));
        dirs_.set(std::move(callbacks.dirs));
    }

    void status(const std::string& text, bool online) const { status_.call(text, online); }
    void files(int count, const std::shared_ptr<SharedFile>& file) const { files_.call(count, file); }
    void dirs(const std::string& watchDir, const std::string& downloadDir) const {
        dirs_.call(watchDir, downloadDir);
    }
    // True when a files callback is installed, so that its caller may skip counting.
    bool wantsFiles() const { return files_.get() != nullptr; }

private:
    HookSlot<void(const std::string&, bool)> status_;
    HookSlot<void(int, const std::shared_ptr<SharedFile>&)> files_;
    HookSlot<void(const std::string&, const std::string&)> dirs_;
};

}  // namespace oskelo
