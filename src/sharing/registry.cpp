// The shared-file registry: registration of watch-folder files, the "registered" step that
// builds each record, unregistration, lookups and the files callback.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "core/agent.h"
#include "core/folder_files.h"
#include "core/json_text.h"
#include "base/path_rules.h"
#include "core/rfc3339.h"
#include "core/session_constants.h"
#include "platform/clipboard.h"
#include "platform/websocket_client.h"
#include "sharing/qr_image.h"
#include "sharing/registration_state.h"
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
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return FileMeta{fs::path(path).filename().string(), static_cast<std::int64_t>(size)};
}

// With `mu` held in either mode.
RegistrationState stateLocked(Agent& a, const std::string& path) {
    if (a.tokByPath.count(path)) return RegistrationState::Registered;
    if (a.registering.count(path) || a.link().isQueued(path)) return RegistrationState::UnderWay;
    return RegistrationState::None;
}

void releaseClaim(Agent& a, const std::string& path) {
    std::unique_lock lk(a.mu);
    a.registering.erase(path);
}

// The last step of a registration: queue the path and write its "register" as one step, or,
// while the link's queue is full, wait for a place as a continuation (no thread waits, no lock
// is held).
void queueAndSend(Agent& a, const std::string& path, const std::string& name, std::int64_t size) {
    if (!liesInFolder(path, a.folders().getDirs().watchDir)) {  // the watch folder changed meanwhile
        releaseClaim(a, path);
        return;
    }
    SignalMessage m;
    m.Type = "register";
    m.FileName = name;
    m.FileSize = size;
    const std::string text = encodeSignalMessage(m);
    const auto queued = a.link().queueRegister(path, text, [&a, path, name, size] {
        a.tasks.post([&a, path, name, size] { queueAndSend(a, path, name, size); });
    });
    if (queued == SignalLink::Queued::Full) return;  // the claim stays while it waits
    releaseClaim(a, path);  // from here the queue (or nothing, without a connection) holds it
}

void afterStabilityWait(Agent& a, const std::string& path, std::int64_t size) {
    const auto meta = readMeta(path);
    if (!meta || meta->size != size) {
        releaseClaim(a, path);
        return;
    }
    queueAndSend(a, path, meta->name, meta->size);
}

// The start of a registration, on the agent's pool: claim the path, then wait for its size to
// stay unchanged; the wait is a timer, not a thread.
void startRegistration(Agent& a, const std::string& path) {
    const auto meta = readMeta(path);
    if (!meta || meta->size == 0) return;
    {
        std::unique_lock lk(a.mu);
        if (stateLocked(a, path) != RegistrationState::None) return;
        a.registering.insert(path);
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(a.tasks.io(), kStabilityWait);
    const std::int64_t size = meta->size;
    timer->async_wait([&a, path, size, timer](const boost::system::error_code& ec) {
        if (ec) {
            releaseClaim(a, path);
            return;
        }
        afterStabilityWait(a, path, size);
    });
}

}  // namespace

RegistrationState registrationState(Agent& agent, const std::string& path) {
    std::shared_lock lk(agent.mu);
    return stateLocked(agent, path);
}

bool liesInFolder(const std::string& path, const std::string& folder) {
    return samePath(joinPath(path, ".."), folder);
}

void Agent::registerFile(const std::string& path) {
    if (isPartialFileName(path)) return;  // partial uploads are never shared
    tasks.post([this, path] { startRegistration(*this, path); });
}

void Agent::handleRegistered(const SignalMessage& m) {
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
    rec->Link = buildShareLink(baseURL, m.Slug, m.Token);
    rec->QRCodePNG = renderQrPng(rec->Link);
    rec->IceServers = toRtcIceServers(m.IceServers);
    rec->AddedAt = std::chrono::system_clock::now();
    rec->addedAtText.prime(rec->AddedAt);

    // A path whose folder is no longer the watch folder is dropped. A switch that took its
    // snapshot after the folder was read would miss this record, so re-read after a switch.
    for (;;) {
        std::uint64_t switchesSeen;
        {
            std::shared_lock lk(mu);
            switchesSeen = folderSwitches;
        }
        if (!liesInFolder(path, folders_.getDirs().watchDir)) {
            link_.finishAnswer();
            return;
        }
        std::unique_lock lk(mu);
        if (folderSwitches != switchesSeen) continue;
        filesByTok[rec->Token] = rec;
        tokByPath[path] = rec->Token;
        lastLink = rec->Link;
        link_.finishAnswer();
        break;
    }

    if (platform.clipboard) (void)platform.clipboard->writeText(rec->Link);
    notifyFilesUpdated(rec);
}

void Agent::unregisterFile(const std::string& path) {
    std::string token;
    {
        std::unique_lock lk(mu);
        auto it = tokByPath.find(path);
        if (it == tokByPath.end()) return;
        token = it->second;
        tokByPath.erase(it);
        auto f = filesByTok.find(token);
        if (f != filesByTok.end()) {
            const std::shared_ptr<SharedFile> rec = f->second;
            {
                std::lock_guard rl(rec->mu);
                if (rec->PC) rec->PC->close();
                rec->QRCodePNG.clear();
            }
            filesByTok.erase(f);
        }
    }
    SignalMessage m;
    m.Type = "unregister";
    m.Token = token;
    (void)link_.sendSignal(m);
    notifyFilesUpdated(nullptr);
}

Status Agent::deleteFileByToken(const std::string& token) {
    const std::shared_ptr<SharedFile> rec = findFileByToken(token);
    if (!rec) return Error(kTokenNotFound);
    unregisterFile(rec->Path);
    std::error_code ec;
    fs::remove(rec->Path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return Error::wrap(kRemoveFailedPrefix, Error::system(ec.message(), ec.value()));
    return {};
}

std::vector<std::shared_ptr<SharedFile>> Agent::listFiles() const {
    std::vector<std::shared_ptr<SharedFile>> out;
    {
        std::shared_lock lk(mu);
        out.reserve(filesByTok.size());
        for (const auto& [token, rec] : filesByTok) out.push_back(rec);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->AddedAt > b->AddedAt; });
    return out;
}

void Agent::notifyFilesUpdated(const std::shared_ptr<SharedFile>& file) {
    if (!ui_.wantsFiles()) return;
    int count;
    {
        std::shared_lock lk(mu);
        count = static_cast<int>(filesByTok.size());
    }
    ui_.files(count, file);
}

std::shared_ptr<SharedFile> Agent::findFileByToken(const std::string& token) const {
    std::shared_lock lk(mu);
    auto it = filesByTok.find(token);
    return it == filesByTok.end() ? nullptr : it->second;
}

void appendSharedFileJson(std::string& out, SharedFile& f) {
    std::int64_t downloads;
    {
        std::lock_guard lk(f.mu);
        downloads = f.Downloads;
    }
    out += "{\"name\":";
    appendJsonString(out, f.Name);
    out += ",\"size\":";
    appendJsonInt(out, f.Size);
    out += ",\"slug\":";
    appendJsonString(out, f.Slug);
    out += ",\"token\":";
    appendJsonString(out, f.Token);
    out += ",\"link\":";
    appendJsonString(out, f.Link);
    out += ",\"downloads\":";
    appendJsonInt(out, downloads);
    out += ",\"added_at\":\"";
    f.addedAtText.appendTo(out, f.AddedAt);  // digits, signs and letters: nothing to escape
    out += "\"}";
}

std::string sharedFileJson(SharedFile& f) {
    std::string out;
    appendSharedFileJson(out, f);
    return out;
}

}  // namespace oskelo
