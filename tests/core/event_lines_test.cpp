// The terminal's event lines: their time stamp and the rates they print.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/event_lines.h"

namespace oskelo {
namespace {

TEST(EventLines, RatesInTheUnitsOfTheDashboard) {
    struct Case {
        double bytesPerSecond;
        const char* text;
    } cases[] = {
        {0, "0 Б/с"},
        {-5, "0 Б/с"},
        {512, "512 Б/с"},
        {1023, "1023 Б/с"},
        {1024, "1,0 КБ/с"},
        {12.4 * 1024 * 1024, "12,4 МБ/с"},
        {99.96 * 1024, "100 КБ/с"},  // rounds up past one decimal's range
        {512 * 1024, "512 КБ/с"},
        {3.0 * 1024 * 1024 * 1024, "3,0 ГБ/с"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatRate(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}

TEST(EventLines, EachLineCarriesTheLocalTimeAndNothingIsWrittenWithoutASink) {
    EventLines events;
    events.write("lost");  // no sink yet: dropped
    std::vector<std::string> lines;
    events.setSink([&](const std::string& line) { lines.push_back(line); });
    events.write("файл на раздаче: a.txt — http://x/s/?token=t");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d файл на раздаче: .*)"))) << lines[0];
}

}  // namespace
}  // namespace oskelo
