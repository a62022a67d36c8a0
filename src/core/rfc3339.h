// RFC 3339 texts for points in time, in the local zone, as the JSON forms write them.
#pragma once

#include <chrono>
#include <string>

namespace oskelo {

// "2024-05-01T13:04:05.25+02:00": local date and time, a fraction of up to nine digits with
// trailing zeros dropped (none when zero), and "Z" in place of a zero offset.
std::string formatRfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace oskelo
