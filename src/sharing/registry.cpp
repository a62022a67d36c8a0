#include "sharing/registry.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "base/utf8_path.h"
#include "core/folder_files.h"
#include "core/folders.h"
#include "base/path_rules.h"
#include "core/rfc3339.h"
#include "core/signal_link.h"
#include "core/task_runner.h"
#include "core/ui_hooks.h"
#include "platform/clipboard.h"
#include "sharing/qr_image.h"
#include "sharing/sharing_constants.h"
#include "sharing/share_link.h"
#include "sharing/shared_file.h"

namespace oskelo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenNotFound = "файл с таким токеном не найден";
constexpr const char* kRemoveFailedPrefix = "не удалось удалить файл с диска: ";

struct FileMeta {
    std::string name;
    std::int64_t size = 0;
};

// Metadata of the file behind `path`, links followed; none when it cannot be read or is a folder.
std::optional<FileMeta> readMeta(const std::string& path) {
    std::error_code ec;
    const fs::path file = pathFromUtf8(path);
    const fs::file_status st = fs::status(file, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return FileMeta{pathToUtf8(file.filename()), static_cast<std::int64_t>(size)};
}

}  // namespace

bool liesInFolder(const std::string& path, const std::string& folder) {
    return samePath(joinPath(path, ".."), folder);
}

Registry::Registry(TaskRunner& tasks, Folders& folders, SignalLink& link, UiHooks& ui,
                   std::shared_ptr<Clipboard> clipboard, std::string baseURL)
    : tasks_(tasks),
      folders_(folders),
      link_(link),
      ui_(ui),
      clipboard_(std::move(clipboard)),
      baseURL_(std::move(baseURL)) {}

// With mu_ held in either mode.
RegistrationState Registry::stateLocked(const std::string& path) const {
    if (tokByPath_.count(path)) return RegistrationState::Registered;
    if (registering_.count(path) || link_.isQueued(path)) return RegistrationState::UnderWay;
    return RegistrationState::None;
}

void Registry::releaseClaim(const std::string& path) {
    std::unique_lock lk(mu_);
    registering_.erase(path);
}

// The last step of a registration: queue the path and write its "register" as one step, or,
// while the link's queue is full, wait for a place as a continuation (no thread waits, no lock
// is held).
void Registry::queueAndSend(const std::string& path, const std::string& name, std::int64_t size) {
    if (!liesInFolder(path, folders_.getDirs().watchDir)) {  // the watch folder changed meanwhile
        releaseClaim(path);
        return;
    }
    SignalMessage m;
    m.Type = "register";
    m.FileName = name;
    m.FileSize = size;
    const std::string text = encodeSignalMessage(m);
    const auto queued = link_.queueRegister(path, text, [this, path, name, size] {
        tasks_.post([this, path, name, size] { queueAndSend(path, name, size); });
    });
    if (queued == SignalLink::Queued::Full) return;  // the claim stays while it waits
    releaseClaim(path);  // from here the queue (or nothing, without a connection) holds it
}

void Registry::afterStabilityWait(const std::string& path, std::int64_t size) {
    const auto meta = readMeta(path);
    if (!meta || meta->size != size) {
        releaseClaim(path);
        return;
    }
    queueAndSend(path, meta->name, meta->size);
}

// The start of a registration, on the task pool: claim the path, then wait for its size to
// stay unchanged; the wait is a timer, not a thread.
void Registry::startRegistration(const std::string& path) {
    const auto meta = readMeta(path);
    if (!meta || meta->size == 0) return;
    {
        std::unique_lock lk(mu_);
        if (stateLocked(path) != RegistrationState::None) return;
        registering_.insert(path);
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(tasks_.io(), kStabilityWait);
    const std::int64_t size = meta->size;
    timer->async_wait([this, path, size, timer](const boost::system::error_code& ec) {
        if (ec) {
            releaseClaim(path);
            return;
        }
        afterStabilityWait(path, size);
    });
}

RegistrationState Registry::registrationState(const std::string& path) const {
    std::shared_lock lk(mu_);
    return stateLocked(path);
}

void Registry::registerFile(const std::string& path) {
    if (isPartialFileName(path)) return;  // partial uploads are never shared
    tasks_.post([this, path] { startRegistration(path); });
}

void Registry::handleRegistered(const SignalMessage& m) {
    const std::optional<std::string> taken = link_.takeOldest();
    if (!taken) return;  // an answer nobody asked for
    const std::string& path = *taken;

    const auto meta = readMeta(path);
    if (!meta) {  // the file has gone: the answer is used up
        link_.finishAnswer();
        return;
    }

    auto rec = std::make_shared<SharedFile>();
    rec->Path = path;
    rec->Name = meta->name;
    rec->Size = meta->size;
    rec->Slug = m.Slug;
    rec->Token = m.Token;
    rec->Link = buildShareLink(baseURL_, m.Slug, m.Token);
    rec->QRCodePNG = renderQrPng(rec->Link);
    rec->IceServers = toRtcIceServers(m.IceServers);
    rec->AddedAt = std::chrono::system_clock::now();
    rec->addedAtText.prime(rec->AddedAt);

    // A path whose folder is no longer the watch folder is dropped. A switch that took its
    // snapshot after the folder was read would miss this record, so re-read after a switch.
    for (;;) {
        std::uint64_t switchesSeen;
        {
            std::shared_lock lk(mu_);
            switchesSeen = folderSwitches_;
        }
        if (!liesInFolder(path, folders_.getDirs().watchDir)) {
            link_.finishAnswer();
            return;
        }
        std::unique_lock lk(mu_);
        if (folderSwitches_ != switchesSeen) continue;
        filesByTok_[rec->Token] = rec;
        tokByPath_[path] = rec->Token;
        lastLink_ = rec->Link;
        link_.finishAnswer();
        break;
    }

    if (clipboard_) (void)clipboard_->writeText(rec->Link);
    notifyFilesUpdated(rec);
    ui_.event("файл на раздаче: " + rec->Name + " — " + rec->Link);
}

void Registry::unregisterFile(const std::string& path) {
    std::string token;
    {
        std::unique_lock lk(mu_);
        auto it = tokByPath_.find(path);
        if (it == tokByPath_.end()) return;
        token = it->second;
        tokByPath_.erase(it);
        auto f = filesByTok_.find(token);
        if (f != filesByTok_.end()) {
            const std::shared_ptr<SharedFile> rec = f->second;
            {
                std::lock_guard rl(rec->mu);
                if (rec->PC) rec->PC->close();
                for (auto& k : rec->Kept) k.pc->close();
                rec->Kept.clear();
                rec->QRCodePNG.clear();
            }
            filesByTok_.erase(f);
        }
    }
    SignalMessage m;
    m.Type = "unregister";
    m.Token = token;
    (void)link_.sendSignal(m);
    notifyFilesUpdated(nullptr);
}

Status Registry::deleteFileByToken(const std::string& token) {
    const std::shared_ptr<SharedFile> rec = findFileByToken(token);
    if (!rec) return Error(kTokenNotFound);
    unregisterFile(rec->Path);
    std::error_code ec;
    fs::remove(pathFromUtf8(rec->Path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return Error::wrap(kRemoveFailedPrefix, Error::system(ec.message(), ec.value()));
    return {};
}

std::vector<std::shared_ptr<SharedFile>> Registry::listFiles() const {
    std::vector<std::shared_ptr<SharedFile>> out;
    {
        std::shared_lock lk(mu_);
        out.reserve(filesByTok_.size());
        for (const auto& [token, rec] : filesByTok_) out.push_back(rec);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->AddedAt > b->AddedAt; });
    return out;
}

void Registry::notifyFilesUpdated(const std::shared_ptr<SharedFile>& file) {
    if (!ui_.wantsFiles()) return;
    int count;
    {
        std::shared_lock lk(mu_);
        count = static_cast<int>(filesByTok_.size());
    }
    ui_.files(count, file);
}

std::shared_ptr<SharedFile> Registry::findFileByToken(const std::string& token) const {
    std::shared_lock lk(mu_);
    auto it = filesByTok_.find(token);
    return it == filesByTok_.end() ? nullptr : it->second;
}

std::string Registry::lastLink() const {
    std::shared_lock lk(mu_);
    return lastLink_;
}

std::vector<std::uint8_t> Registry::qrPng(const std::string& token) {
    const std::shared_ptr<SharedFile> rec = findFileByToken(token);
    if (!rec) return {};
    std::string link;
    {
        std::lock_guard fl(rec->mu);
        if (!rec->QRCodePNG.empty() || rec->Link.empty()) return rec->QRCodePNG;
        link = rec->Link;
    }
    // Rendered with no lock held; a record unregistered meanwhile is not found any more.
    std::vector<std::uint8_t> png = renderQrPng(link);
    std::shared_lock lk(mu_);
    auto it = filesByTok_.find(token);
    if (it == filesByTok_.end() || it->second != rec) return {};
    std::lock_guard fl(rec->mu);
    if (rec->QRCodePNG.empty()) rec->QRCodePNG = png;
    return png;
}

void Registry::resetForSession() {
    {
        std::unique_lock lk(mu_);
        filesByTok_ = {};
        tokByPath_ = {};
    }
    notifyFilesUpdated(nullptr);
}

std::vector<std::string> Registry::beginFolderSwitch() {
    std::unique_lock lk(mu_);
    ++folderSwitches_;
    std::vector<std::string> paths;
    paths.reserve(tokByPath_.size());
    for (const auto& [path, token] : tokByPath_) paths.push_back(path);
    return paths;
}

void Registry::adopt(std::shared_ptr<SharedFile> record) {
    std::unique_lock lk(mu_);
    tokByPath_[record->Path] = record->Token;
    filesByTok_[record->Token] = std::move(record);
}

}  // namespace oskelo
