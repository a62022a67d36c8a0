/*
 * Keeps the table of download jobs and carries each one from a pasted link to a worker started
 * through a callback. A start parses the text, refuses unusable or own links, enters the job in
 * the table and only then hands it over with its cancel signal. From there the worker and the
 * callers here share the job record, whose changing fields are guarded by dlMu_. Callbacks run
 * after that lock is released, and listings are copies, so they can be sorted and written as JSON
 * without it.
 */
#include "receiving/downloads.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/folder_files.h"
#include "core/json_object_writer.h"
#include "core/options.h"
#include "core/rfc3339.h"
#include "core/ui_hooks.h"
#include "receiving/download_job.h"
#include "receiving/download_texts.h"
#include "receiving/share_input.h"

namespace oskelo {

namespace {

// Every other status counts as ended, which decides both what can be cancelled and what gets
// cleared.
bool isRunning(const std::string& status) {
    return status == download::kConnecting || status == download::kDownloading;
}

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Takes no lock: pass a copy from snapshot or listDownloads, or hold dlMu_ while the worker may
// still change the job.
void appendDownloadJobJson(std::string& out, const DownloadJob& j) {
    JsonObjectWriter w(out);
    w.string("id", j.ID);
    w.string("slug", j.Slug);
    w.string("token", j.Token);
    w.string("file_name", j.FileName);
    w.integer("file_size", j.FileSize);
    w.integer("received", j.Received);
    w.string("status", j.Status);
    // Optional keys are left out rather than written as false or empty, so a reader must take a
    // missing key as that.
    if (j.Queued) w.boolean("queued", true);
    if (!j.Error.empty()) w.string("error", j.Error);
    if (j.NeverConnected) w.boolean("never_connected", true);
    if (!j.SavedPath.empty()) w.string("saved_path", j.SavedPath);
    w.plainString("started_at", [&](std::string& o) { j.startedAtText.appendTo(o, j.StartedAt); });
    if (j.FinishedAt) w.plainString("finished_at", [&](std::string& o) { appendRfc3339Local(o, *j.FinishedAt); });
    w.close();
}

std::string downloadJobJson(const DownloadJob& j) {
    std::string out;
    appendDownloadJobJson(out, j);
    return out;
}

Downloads::Downloads(UiHooks& ui, IsOwnShare isOwnShare, DownloadFolder folder, StartWorker startWorker)
    : ui_(ui),
      isOwnShare_(std::move(isOwnShare)),
      folder_(std::move(folder)),
      startWorker_(std::move(startWorker)) {}

Result<std::shared_ptr<DownloadJob>> Downloads::startDownloadByToken(const std::string& text) {
    ShareInput in = parseShareInput(text);
    // "/s1/a.txt?token=abc" gives slug "s1" and token "abc". A bare "abc" comes back as a token
    // with no slug, and so does "?token=abc", so both are refused here.
    if (in.slug.empty() || in.token.empty())
        return Error(std::string("вставьте полную ссылку на файл (вида ") + kDefaultBaseURL +
                     "/.../?token=...)");

    if (isOwnShare_(in.token))
        return Error("это ссылка на ваш собственный файл, который уже лежит в папке раздачи");

    // Read once, so a later change of the setting does not move this download.
    const std::string folder = folder_();
    createFolderWithParents(folder);  // a failure shows when the worker creates its file

    auto cancel = std::make_shared<OneShot>();
    auto job = std::make_shared<DownloadJob>();
    job->Slug = in.slug;
    job->Token = in.token;
    job->FileName = download::kWaitingFileName;
    job->Status = download::kConnecting;
    job->StartedAt = std::chrono::system_clock::now();
    job->StartedMono = std::chrono::steady_clock::now();
    job->startedAtText.prime(job->StartedAt);
    job->cancelFunc = [cancel] { cancel->raise(); };
    {
        std::unique_lock lk(dlMu_);
        // Two jobs of one token made within one clock tick would share an id: the later one
        // moves on by a nanosecond, so no job ever hides another in the table.
        std::int64_t nanos = unixNanos(job->StartedAt);
        // If "abc_500" is taken, the second pass tries "abc_501". The check and the insertion
        // share one lock, so two starts cannot settle on the same id.
        do {
            job->ID = job->Token + "_" + std::to_string(nanos++);
        } while (downloads_.count(job->ID));
        downloads_[job->ID] = job;
    }

    // Called without dlMu_, because update() takes that mutex and it is not recursive.
    startWorker_(cancel, job, folder);
    return job;
}

Status Downloads::cancelDownload(const std::string& id) {
    std::function<void()> cancel;
    std::string name;
    {
        std::unique_lock lk(dlMu_);
        auto it = downloads_.find(id);
        if (it == downloads_.end()) return Error("загрузка не найдена");
        DownloadJob& job = *it->second;
        if (!isRunning(job.Status)) return Error("загрузка уже завершена");
        job.Status = download::kCancelled;
        job.Error = download::kCancelledByUser;
        job.Queued = false;
        // Signal and name are copied out under the lock: once the status is cancelled,
        // clearFinishedDownloads may drop the job as soon as the lock is released.
        cancel = job.cancelFunc;
        name = job.FileName == download::kWaitingFileName ? job.Token : job.FileName;
    }
    if (cancel) cancel();
    ui_.status(download::kStatusIdle, true);
    ui_.event("загрузка отменена: " + name);
    return {};
}

int Downloads::clearFinishedDownloads() {
    std::unique_lock lk(dlMu_);
    int removed = 0;
    for (auto it = downloads_.begin(); it != downloads_.end();) {
        if (isRunning(it->second->Status)) {
            ++it;
        } else {
            // Drops only the table's reference; a worker still winding down after a cancel keeps
            // its job alive through its own pointer.
            it = downloads_.erase(it);
            ++removed;
        }
    }
    return removed;
}

std::vector<DownloadJob> Downloads::listDownloads() const {
    std::vector<DownloadJob> copies;
    {
        std::shared_lock lk(dlMu_);
        copies.reserve(downloads_.size());
        for (const auto& [id, job] : downloads_) copies.push_back(*job);
    }
    // Sorting positions and moving each copy once is cheaper than sorting the records themselves.
    std::vector<std::size_t> order(copies.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ordered by the steady clock, so setting the system time does not reshuffle the list.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return copies[a].StartedMono > copies[b].StartedMono;
    });
    std::vector<DownloadJob> out;
    out.reserve(copies.size());
    for (std::size_t i : order) out.push_back(std::move(copies[i]));
    return out;
}

DownloadJob Downloads::snapshot(const DownloadJob& job) const {
    std::shared_lock lk(dlMu_);
    return job;
}

void Downloads::cancelAll() {
    std::vector<std::function<void()>> cancels;
    {
        std::shared_lock lk(dlMu_);
        for (const auto& [id, job] : downloads_)
            if (job->cancelFunc) cancels.push_back(job->cancelFunc);
    }
    // Ended jobs are signalled too, as their status is not checked.
    for (auto& cancel : cancels) cancel();
}

void Downloads::adopt(std::shared_ptr<DownloadJob> job) {
    std::unique_lock lk(dlMu_);
    // The id is copied before the pointer is moved from; a job already stored under it is
    // replaced.
    const std::string id = job->ID;
    downloads_[id] = std::move(job);
}

}  // namespace oskelo
