// RFC 3339 texts for points in time, in the local zone, as the JSON forms write them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace oskelo {

// "2024-05-01T13:04:05.25+02:00": local date and time, a fraction of up to nine digits with
// trailing zeros dropped (none when zero), and "Z" in place of a zero offset.
std::string formatRfc3339Local(std::chrono::system_clock::time_point t);

// The same text appended to out.
void appendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t);

// The text of a record's creation time, made once and then kept: converting to local time takes
// the C library's zone lock, which concurrent dashboard requests would otherwise queue on. Copies
// of the holder share the text. It is made for the first point asked for (in the zone in force
// then); a request for another point formats that one afresh.
class Rfc3339Memo {
public:
    // Makes the text now, so that no reader pays for it later.
    void prime(std::chrono::system_clock::time_point t) const;
    // Appends the text of t.
    void appendTo(std::string& out, std::chrono::system_clock::time_point t) const;

private:
    struct Slot {
        std::atomic<bool> ready{false};  // set, with release, once text is made
        std::mutex making;
        std::chrono::system_clock::time_point at;
        std::string text;
    };
    const Slot& slotFor(std::chrono::system_clock::time_point t) const;
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace oskelo
