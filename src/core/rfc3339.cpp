/*
 * Splits a clock point into whole seconds and a non-negative nanosecond remainder, has the C
 * library convert the seconds to local time, and writes the fields into a stack buffer. Both the
 * string-returning form and the memo go through the same append routine. The memo fills its shared
 * slot once under a mutex and publishes it through an atomic flag, after which readers take no
 * lock.
 */
#include "core/rfc3339.h"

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
    // _mkgmtime may normalise the struct it is given, so it works on a copy and the returned
    // fields stay as converted.
    std::tm localCopy = local;
    offsetSeconds = static_cast<long>(_mkgmtime(&localCopy) - _mkgmtime(&utc));
#else
    localtime_r(&secs, &local);
    offsetSeconds = local.tm_gmtoff;
#endif
    return local;
}

// Writes v with at least `width` digits (v >= 0) and returns the end.
char* putDigits(char* p, long long v, int width) {
    char tmp[24];
    int n = 0;
    // Runs at least once so that zero still yields a digit. Digits come out lowest first and are
    // reversed below: 7 with width 2 is stored as "70" and written as "07".
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

}  // namespace

void appendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch());
    // The cast truncates toward zero, so 0.25 s before 1970 gives 0 s and -250000000 ns, which the
    // branch below turns into -1 s and 750000000 ns.
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto nanos = (sinceEpoch - secs).count();
    if (nanos < 0) {  // points before 1970: the fraction counts forward from the second below
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }
    long offset = 0;
    const std::tm tm = localTime(static_cast<std::time_t>(secs.count()), offset);

    char buf[64];
    char* p = buf;
    const long long year = tm.tm_year + 1900LL;
    if (year < 0) *p++ = '-';
    p = putDigits(p, year < 0 ? -year : year, year < 0 ? 3 : 4);  // as %04d writes it
    *p++ = '-';
    p = putDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = putDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_min, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_sec, 2);

    if (nanos != 0) {
        *p++ = '.';
        char* frac = p;
        // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005".
        p = putDigits(p, nanos, 9);
        while (p > frac && p[-1] == '0') --p;
    }

    if (offset == 0) {
        *p++ = 'Z';
    } else {
        *p++ = offset < 0 ? '-' : '+';
        // The sign is already written, so hours and minutes come from the magnitude: -12600 gives
        // "-03:30".
        const long abs = offset < 0 ? -offset : offset;
        p = putDigits(p, abs / 3600, 2);
        *p++ = ':';
        p = putDigits(p, (abs / 60) % 60, 2);
    }
    out.append(buf, p);
}

std::string formatRfc3339Local(std::chrono::system_clock::time_point t) {
    std::string out;
    appendRfc3339Local(out, t);
    return out;
}

const Rfc3339Memo::Slot& Rfc3339Memo::slotFor(std::chrono::system_clock::time_point t) const {
    Slot& s = *slot_;
    if (s.ready.load(std::memory_order_acquire)) return s;
    std::lock_guard lk(s.making);
    // Another thread may have filled the slot while this one waited for the mutex.
    if (!s.ready.load(std::memory_order_relaxed)) {
        s.at = t;
        s.text = formatRfc3339Local(t);
        // Stored last: a reader that sees true also sees the finished point and text, which are
        // not written again.
        s.ready.store(true, std::memory_order_release);
    }
    return s;
}

void Rfc3339Memo::prime(std::chrono::system_clock::time_point t) const { (void)slotFor(t); }

void Rfc3339Memo::appendTo(std::string& out, std::chrono::system_clock::time_point t) const {
    const Slot& s = slotFor(t);
    if (s.at == t)
        out += s.text;
    else
        appendRfc3339Local(out, t);
}

}  // namespace oskelo
