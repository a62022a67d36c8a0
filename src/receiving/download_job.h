// One download job and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/one_shot.h"
#include "core/rfc3339.h"

namespace oskelo {

struct DownloadJob {
    std::string ID;
    std::string Slug;
    std::string Token;
    std::string FileName;      // under the table's lock
    std::int64_t FileSize = 0; // under the table's lock
    std::int64_t Received = 0; // under the table's lock
    std::string Status;        // under the table's lock
    std::string Error;         // under the table's lock
    std::string SavedPath;     // under the table's lock
    // Waits for one of the running workers to end before its own starts; written as "queued"
    // when set. Its status stays "connecting".
    bool Queued = false;       // under the table's lock
    // Failed while its peer connection, offered by the sender, had never connected: no network
    // path between the two computers. Written as "never_connected" when set.
    bool NeverConnected = false;  // under the table's lock
    std::chrono::system_clock::time_point StartedAt;
    Rfc3339Memo startedAtText;  // StartedAt as written, kept once made; shared by copies
    std::chrono::steady_clock::time_point StartedMono;
    // When the file was saved, for its average speed; written as "finished_at" once set.
    std::optional<std::chrono::system_clock::time_point> FinishedAt;  // under dlMu
    std::function<void()> cancelFunc;
    // Raised as the worker's very last act, on every way out; never written.
    OneShotPtr workerDone = std::make_shared<OneShot>();
};

// The JSON object of a job (a copy taken under the table's lock).
std::string downloadJobJson(const DownloadJob& j);
// The same object appended to out.
void appendDownloadJobJson(std::string& out, const DownloadJob& j);

}  // namespace oskelo
