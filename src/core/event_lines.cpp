/*
 * Stamps event texts with the local time for a sink, and turns byte counts into readable rates.
 * The lock in write is held through the sink call, so a sink must not call write or setSink on the
 * same object: the mutex is not recursive.
 */
#include "core/event_lines.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace oskelo {

std::string localTimePrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(prefix, n);
}

void EventLines::write(const std::string& text) const {
    std::lock_guard lk(m_);
    if (sink_) sink_(localTimePrefix() + text);
}

std::string formatRate(double bytesPerSecond) {
    static const char* const kUnits[] = {"Б/с", "КБ/с", "МБ/с", "ГБ/с", "ТБ/с"};
    // Negative, infinite and NaN rates become 0.
    double v = bytesPerSecond > 0 && std::isfinite(bytesPerSecond) ? bytesPerSecond : 0;
    int unit = 0;
    while (v >= 1024 && unit < 4) {
        v /= 1024;
        ++unit;
    }
    char text[32];
    // Tests the rounded value: 99.96 would print as "100,0", so it takes the whole-number branch
    // and gives "100". Plain bytes never get a decimal.
    if (std::round(v * 10) < 1000 && unit > 0) {
        std::snprintf(text, sizeof text, "%.1f", v);
        for (char* c = text; *c; ++c)
            if (*c == '.') *c = ',';
    } else {
        std::snprintf(text, sizeof text, "%.0f", v);
    }
    return std::string(text) + " " + kUnits[unit];
}

std::string rateSince(std::int64_t bytes, std::chrono::steady_clock::time_point since) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    return formatRate(seconds > 0 ? static_cast<double>(bytes) / seconds : 0);
}

}  // namespace oskelo
