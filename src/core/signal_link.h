// The main signaling connection as the agent writes to it: one write at a time, and the queue of
// "register" requests that await their "registered" answers in order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/one_shot.h"
#include "base/result.h"
#include "core/signal_message.h"

namespace oskelo {

class WebSocketConnection;

// Thread-safe. writeMu_ comes last in the lock order (after the registry's lock and a shared
// file's lock) and is held across one write; the queue's own lock is a leaf under it. No
// callback runs while either is held.
class SignalLink {
public:
    // "register" requests awaiting their answer at most; further ones wait for a place.
    static constexpr std::size_t kPendingCapacity = 100;

    enum class Queued {
        Sent,          // queued and written (a failed write leaves it queued until the next session)
        NoConnection,  // nothing queued, nothing written
        Full,          // the queue is full: `waiter` runs once a place is free or the link is replaced
    };

    Status sendSignal(const SignalMessage& m);
    // Pings `conn` unless `done` has been raised; an error when it was raised or the ping failed.
    Status ping(const std::shared_ptr<WebSocketConnection>& conn, const OneShot& done);

    // Makes `conn` the connection written to, empties the queue and wakes every waiter.
    void install(std::shared_ptr<WebSocketConnection> conn);

    // Queues `path` and writes its "register" `text` as one step.
    Queued queueRegister(const std::string& path, const std::string& text, std::function<void()> waiter);
    // The oldest queued path, now the one being answered; wakes the oldest waiter. None when empty.
    std::optional<std::string> takeOldest();
    // The answer to the path taken by takeOldest has been used.
    void finishAnswer();
    // True while `path` is queued or being answered.
    bool isQueued(const std::string& path) const;
    std::size_t queuedCount() const;

private:
    std::mutex writeMu_;
    std::shared_ptr<WebSocketConnection> conn_;

    // Paths whose "register" awaits its answer, oldest first; order kept under writeMu.
    struct Pending {
        mutable std::mutex m;
        std::deque<std::string> paths;
        std::deque<std::function<void()>> waiters;  // registrations waiting for a free place
        // The path the registration step has taken from `paths` and not yet stored as a record;
        // it still counts as under registration. Empty between answers.
        std::string answering;
    } pending_;
};

}  // namespace oskelo
