// The shared-file registry: registration of watch-folder files, the "registered" step that builds
// each record, unregistration, lookups, the QR image of a record and the files callback.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "core/signal_message.h"
#include "sharing/registration_state.h"

namespace oskelo {

class Clipboard;
class Folders;
class SignalLink;
class TaskRunner;
class UiHooks;
struct SharedFile;

// Thread-safe. mu_ is first in the lock order: a record's own lock (and under that the link's
// write lock) and the link's queue lock may be taken under it; no callback runs under it.
class Registry {
public:
    Registry(TaskRunner& tasks, Folders& folders, SignalLink& link, UiHooks& ui,
             std::shared_ptr<Clipboard> clipboard, std::string baseURL);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void registerFile(const std::string& path);     // starts a registration task, returns at once
    void handleRegistered(const SignalMessage& m);  // the registration step, in the read loop
    void unregisterFile(const std::string& path);
    Status deleteFileByToken(const std::string& token);
    // Newest first.
    std::vector<std::shared_ptr<SharedFile>> listFiles() const;
    void notifyFilesUpdated(const std::shared_ptr<SharedFile>& file);
    std::shared_ptr<SharedFile> findFileByToken(const std::string& token) const;
    RegistrationState registrationState(const std::string& path) const;
    std::string lastLink() const;

    // The PNG of a record's QR image (made again if it was dropped); empty for an unknown token.
    std::vector<std::uint8_t> qrPng(const std::string& token);

    // A new session: every record is dropped (the server forgot them), then the files callback.
    void resetForSession();
    // The start of a watch-folder switch: counts it and returns the registered paths.
    std::vector<std::string> beginFolderSwitch();

    // Puts a ready-made record in, for tests and benchmarks.
    void adopt(std::shared_ptr<SharedFile> record);

private:
    RegistrationState stateLocked(const std::string& path) const;
    void startRegistration(const std::string& path);
    void afterStabilityWait(const std::string& path, std::int64_t size);
    void queueAndSend(const std::string& path, const std::string& name, std::int64_t size);
    void releaseClaim(const std::string& path);

    TaskRunner& tasks_;
    Folders& folders_;
    SignalLink& link_;
    UiHooks& ui_;
    const std::shared_ptr<Clipboard> clipboard_;
    const std::string baseURL_;

    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<SharedFile>> filesByTok_;
    std::unordered_map<std::string, std::string> tokByPath_;
    std::set<std::string> registering_;  // paths whose registration is under way
    // Counts watch-folder switches: a registration step that read the folder before a switch took
    // its snapshot re-reads it before storing its record.
    std::uint64_t folderSwitches_ = 0;
    std::string lastLink_;
};

}  // namespace oskelo
