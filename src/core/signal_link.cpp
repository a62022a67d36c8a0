/*
 * Serialises writes to the current connection and keeps the queue of paths in the order their
 * requests were written, so an answer can be matched to a path by position alone. Taking the
 * oldest path keeps it marked as being answered until finishAnswer. Waiters are moved out under
 * the queue's lock and called after it is released.
 */
#include "core/signal_link.h"

#include <algorithm>

#include "core/session_constants.h"
#include "platform/websocket_client.h"

namespace oskelo {

Status SignalLink::sendSignal(const SignalMessage& m) {
    std::lock_guard lk(writeMu_);
    if (!conn_) return Error(kNoConnection);
    return conn_->writeText(encodeSignalMessage(m), kSignalWriteDeadline);
}

Status SignalLink::ping(const std::shared_ptr<WebSocketConnection>& conn, const OneShot& done) {
    std::lock_guard lk(writeMu_);
    // Checked after the lock is obtained, because the session may have ended while this call
    // waited for another write.
    if (done.raised()) return Error(kNoConnection);
    return conn->ping(kSignalWriteDeadline);
}

void SignalLink::install(std::shared_ptr<WebSocketConnection> conn) {
    std::deque<std::function<void()>> wakeUps;
    {
        std::lock_guard wl(writeMu_);
        conn_ = std::move(conn);
        // Taken with writeMu_ still held, so no registration can queue a path on the new
        // connection before the old paths are cleared.
        std::lock_guard pl(pending_.m);
        pending_.paths.clear();
        wakeUps.swap(pending_.waiters);
    }
    for (auto& w : wakeUps) w();  // registrations waiting for room see an empty queue
}

SignalLink::Queued SignalLink::queueRegister(const std::string& path, const std::string& text,
                                             std::function<void()> waiter) {
    std::lock_guard wl(writeMu_);
    if (!conn_) return Queued::NoConnection;
    {
        std::lock_guard pl(pending_.m);
        // With 100 paths queued, the next request is not written; its waiter reserves no place.
        if (pending_.paths.size() >= kPendingCapacity) {
            pending_.waiters.push_back(std::move(waiter));
            return Queued::Full;
        }
        pending_.paths.push_back(path);
    }
    // A failed write is dropped: the path stays queued until the next session empties the
    // queue, and that session's scan registers the file again.
    (void)conn_->writeText(text, kSignalWriteDeadline);
    return Queued::Sent;
}

std::optional<std::string> SignalLink::takeOldest() {
    std::string path;
    std::function<void()> waiter;
    {
        std::lock_guard pl(pending_.m);
        if (pending_.paths.empty()) return std::nullopt;
        path = std::move(pending_.paths.front());
        pending_.paths.pop_front();
        // Set under the same lock as the removal, so isQueued finds no gap between the two.
        pending_.answering = path;
        if (!pending_.waiters.empty()) {
            waiter = std::move(pending_.waiters.front());
            pending_.waiters.pop_front();
        }
    }
    // Called unlocked, since a waiter that registers again would need the same mutex.
    if (waiter) waiter();
    return path;
}

void SignalLink::finishAnswer() {
    std::lock_guard pl(pending_.m);
    pending_.answering.clear();
}

bool SignalLink::isQueued(const std::string& path) const {
    std::lock_guard pl(pending_.m);
    if (pending_.answering == path) return true;
    return std::find(pending_.paths.begin(), pending_.paths.end(), path) != pending_.paths.end();
}

std::size_t SignalLink::queuedCount() const {
    std::lock_guard pl(pending_.m);
    return pending_.paths.size();
}

}  // namespace oskelo
