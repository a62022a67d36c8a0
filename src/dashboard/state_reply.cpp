#include "dashboard/state_reply.h"

#include "core/folders.h"
#include "core/json_object_writer.h"
#include "core/ui_hooks.h"
#include "receiving/downloads.h"
#include "sharing/registry.h"
#include "sharing/shared_file.h"

namespace oskelo::dashboard {

namespace {

// Keys, punctuation, numbers and the time of one record, on top of its strings.
constexpr std::size_t kFileOverhead = 128;
constexpr std::size_t kJobOverhead = 192;

// Room for the whole reply, so that it is written into one buffer without growing it; strings
// that need escapes may still make it grow once.
std::size_t expectedSize(const Folders::Dirs& dirs, const std::vector<std::shared_ptr<SharedFile>>& files,
                         const std::vector<DownloadJob>& jobs) {
    std::size_t n = 160 + dirs.watchDir.size() + dirs.downloadDir.size();
    for (const auto& f : files) n += kFileOverhead + f->Name.size() + f->Slug.size() + f->Token.size() + f->Link.size();
    for (const auto& j : jobs)
        n += kJobOverhead + j.ID.size() + j.Slug.size() + j.Token.size() + j.FileName.size() + j.Status.size() +
             j.Error.size() + j.SavedPath.size();
    return n + n / 8;
}

}  // namespace

std::string stateJson(const DashboardParts& parts) {
    const Folders::Dirs dirs = parts.folders.getDirs();
    const auto files = parts.registry.listFiles();
    const auto jobs = parts.downloads.listDownloads();

    std::string out;
    out.reserve(expectedSize(dirs, files, jobs));
    JsonObjectWriter w(out);
    w.string("watch_dir", dirs.watchDir);
    w.string("download_dir", dirs.downloadDir);
    // Each record's writer takes its lock for the download count.
    w.array("files", files, [](std::string& o, const auto& f) { appendSharedFileJson(o, *f); });
    // Copies, made under the table's lock by listDownloads.
    w.array("downloads", jobs, [](std::string& o, const DownloadJob& j) { appendDownloadJobJson(o, j); });
    const LastStatus::Value status = parts.ui.lastStatus();
    w.boolean("online", status.online);
    w.string("status_text", status.text);
    w.close();
    return out;
}

}  // namespace oskelo::dashboard
