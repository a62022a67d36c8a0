/*
 * Checks that ASCII case folding ignores the process locale, by asking for a UTF-8 locale before
 * comparing, lowering and matching suffixes.
 */
#include "base/ascii_case.h"

#include <clocale>

#include <gtest/gtest.h>

namespace oskelo {
namespace {

// Only A-Z pair with a-z, whatever the process locale: UTF-8 bytes never fold.
TEST(AsciiCase, FoldsOnlyAsciiLettersUnderAnyLocale) {
    const char* saved = std::setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale call may overwrite the string it returned.
    const std::string before = saved ? saved : "C";
    std::setlocale(LC_ALL, "C.UTF-8");

    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"LocalHost", "localhost", true},   {"cross-site", "CROSS-SITE", true},
        {"localhost", "localhost.", false}, {"Ärger", "ärger", false},
        {"", "", true},                     {"a\xC3\x84", "A\xC3\x84", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;

    EXPECT_EQ(toLowerAscii("OFFER ÄÖ Answer"), "offer ÄÖ answer");
    EXPECT_TRUE(endsWithIgnoreAsciiCase("Report.PART", ".part"));
    // A text equal to the suffix counts as ending with it; one shorter than the suffix, as on the
    // next line, does not.
    EXPECT_TRUE(endsWithIgnoreAsciiCase(".Part", ".part"));
    EXPECT_FALSE(endsWithIgnoreAsciiCase("part", ".part"));
    EXPECT_FALSE(endsWithIgnoreAsciiCase("x.part.txt", ".part"));

    std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
}  // namespace oskelo
