/*
 * Checks that a time point is written as RFC 3339 text in the local zone, with trailing zeros of
 * the fraction dropped and Z in place of a zero offset. Each case sets the process-wide TZ
 * variable through a scoped guard, so the cases must run one after another.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "core/rfc3339.h"

namespace oskelo {
namespace {

using namespace std::chrono;

// Runs the body with TZ set to `zone`, restoring the previous zone afterwards. Both C run times
// read the POSIX-style "NAME[+-]hh[:mm]" form used below.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        // The value is copied because a later change to the environment may invalidate the
        // pointer.
        if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
        set(zone);
    }
    ~LocalZone() { set(hadOld_ ? old_.c_str() : nullptr); }

private:
    static void set(const char* zone) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, which matches unsetenv below.
        _putenv_s("TZ", zone ? zone : "");
        _tzset();
#else
        if (zone) setenv("TZ", zone, 1);
        else unsetenv("TZ");
        tzset();
#endif
    }

    std::string old_;
    bool hadOld_ = false;
};

// 2024-03-05T06:07:08 UTC
constexpr sys_seconds kBase{seconds{1709618828}};

TEST(Rfc3339, WritesLocalTimeWithTrimmedFractionAndOffset) {
    struct Case {
        const char* zone;
        nanoseconds fraction;
        const char* expected;
    } cases[] = {
        {"UTC0", 0ns, "2024-03-05T06:07:08Z"},
        {"UTC0", 500ms, "2024-03-05T06:07:08.5Z"},
        {"UTC0", 123456789ns, "2024-03-05T06:07:08.123456789Z"},
        {"UTC0", 1000ns, "2024-03-05T06:07:08.000001Z"},
        {"MSK-3", 250ms, "2024-03-05T09:07:08.25+03:00"},
        {"XYZ+5:30", 0ns, "2024-03-05T00:37:08-05:30"},
    };
    // POSIX zones count hours west of UTC as positive, so MSK-3 prints +03:00 and XYZ+5:30 moves
    // 06:07:08 back to 00:37:08.
    for (const auto& c : cases) {
        LocalZone zone(c.zone);
        const system_clock::time_point t = kBase + duration_cast<system_clock::duration>(c.fraction);
        EXPECT_EQ(formatRfc3339Local(t), c.expected) << c.zone;
    }
}

}  // namespace
}  // namespace oskelo
