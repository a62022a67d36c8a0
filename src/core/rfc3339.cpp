#include "core/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace oskelo {

namespace {

// The local broken-down time of `secs` and its offset from UTC in seconds.
std::tm localTime(std::time_t secs, long& offsetSeconds) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &secs);
    std::tm utc{};
    gmtime_s(&utc, &secs);
    utc.tm_isdst = local.tm_isdst;
    std::tm localCopy = local;
    offsetSeconds = static_cast<long>(_mkgmtime(&localCopy) - _mkgmtime(&utc));
#else
    localtime_r(&secs, &local);
    offsetSeconds = local.tm_gmtoff;
#endif
    return local;
}

}  // namespace

std::string formatRfc3339Local(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch());
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto nanos = (sinceEpoch - secs).count();
    if (nanos < 0) {  // points before 1970: the fraction counts forward from the second below
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }
    long offset = 0;
    const std::tm tm = localTime(static_cast<std::time_t>(secs.count()), offset);

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));

    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string digits(frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }

    if (offset == 0) {
        out += 'Z';
    } else {
        const char sign = offset < 0 ? '-' : '+';
        const long abs = offset < 0 ? -offset : offset;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs / 3600, (abs / 60) % 60);
        out += buf;
    }
    return out;
}

}  // namespace oskelo
