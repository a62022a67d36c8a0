// The three callbacks through which the agent tells its user interface (the tray, a test) what
// changed: the status line, the shared files and the two folders.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/hook_slot.h"
#include "core/event_lines.h"
#include "core/last_status.h"

namespace oskelo {

struct SharedFile;  // sharing/shared_file.h

struct UiCallbacks {
    std::function<void(const std::string& text, bool online)> status{};
    // The number of shared files, and the record just added (null for any other change).
    std::function<void(int count, const std::shared_ptr<SharedFile>& file)> files{};
    std::function<void(const std::string& watchDir, const std::string& downloadDir)> dirs{};
};

// Thread-safe: each callback sits in a hook slot whose lock is a leaf, held only to swap or copy
// the callback; a callback runs with no lock of this class held, on the caller's thread. The last
// status and the event lines have leaf locks of their own.
class UiHooks {
public:
    // Replaces all three callbacks; an empty one means nobody listens.
    void install(UiCallbacks callbacks) {
        status_.set(std::move(callbacks.status));
        files_.set(std::move(callbacks.files));
        dirs_.set(std::move(callbacks.dirs));
    }

    void status(const std::string& text, bool online) const {
        lastStatus_.set(text, online);
        status_.call(text, online);
    }
    // What status() was told last, for the dashboard.
    LastStatus::Value lastStatus() const { return lastStatus_.get(); }

    // The terminal's event lines: one per event a user cares about.
    void setEventSink(EventLines::Sink sink) { events_.setSink(std::move(sink)); }
    void event(const std::string& text) const { events_.write(text); }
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
    mutable LastStatus lastStatus_;
    EventLines events_;
};

}  // namespace oskelo
