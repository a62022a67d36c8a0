// The terminal's account of what happens: one line per event a user cares about (a file shared,
// a transfer or a download started and ended, the server connection lost and back), each with
// the local date and time. Nothing is written until a sink is set.
// Thread-safe: the sink is set once at start-up, before any task writes; lines are written
// whole, one at a time, under the object's own lock (never held with another lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace oskelo {

class EventLines {
public:
    using Sink = std::function<void(const std::string& line)>;
    void setSink(Sink sink) {
        std::lock_guard lk(m_);
        sink_ = std::move(sink);
    }
    // Hands "YYYY/MM/DD HH:MM:SS " + text to the sink.
    void write(const std::string& text) const;

private:
    mutable std::mutex m_;
    Sink sink_;
};

// "YYYY/MM/DD HH:MM:SS " for now, in the local zone.
std::string localTimePrefix();

// A rate in bytes per second in the units of the dashboard's sizes, one decimal with a comma
// below 100: "12,4 МБ/с", "512 КБ/с", "0 Б/с".
std::string formatRate(double bytesPerSecond);

// bytes over the time from `since` to now, as formatRate writes it.
std::string rateSince(std::int64_t bytes, std::chrono::steady_clock::time_point since);

}  // namespace oskelo
