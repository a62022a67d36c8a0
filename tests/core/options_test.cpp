/*
 * Checks how command-line arguments become the folder, web address and signal address the agent
 * runs with. A table drives one parameterised test: each row holds the arguments and the expected
 * outcome, and the three values are compared only when the outcome is Run. Two further tests tie
 * the built-in addresses to each other and to the usage text, so changing one default without the
 * other fails here.
 */
#include "core/options.h"

#include <gtest/gtest.h>

namespace oskelo {
namespace {

using Outcome = OptionsParse::Outcome;

// One table row. For Help and Invalid the last three fields are left empty and not compared. The
// name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string dir, url, ws;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// object's raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class OptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, Parses) {
    const auto& c = GetParam();
    OptionsParse p = parseOptions(c.args);
    // An assertion, so a wrong outcome stops the case before its values are compared and shows the
    // parser's message.
    ASSERT_EQ(p.outcome, c.outcome) << p.message;
    if (c.outcome != Outcome::Run) return;
    EXPECT_EQ(p.options.dir, c.dir);
    EXPECT_EQ(p.options.url, c.url);
    EXPECT_EQ(p.options.ws, c.ws);
}

const std::string kU = kDefaultBaseURL;
const std::string kW = kDefaultSignalURL;

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTable,
    ::testing::Values(
        OptionsCase{"none", {}, Outcome::Run, "", kU, kW},
        OptionsCase{"separate_values", {"-dir", "D:\\Share", "-url", "http://h", "-ws", "ws://h/ws"},
                    Outcome::Run, "D:\\Share", "http://h", "ws://h/ws"},
        OptionsCase{"equals_and_double_dash", {"--dir=/a b", "--url=http://x", "-ws=ws://y"},
                    Outcome::Run, "/a b", "http://x", "ws://y"},
        OptionsCase{"value_kept_unchanged", {"-dir", "./rel/../x/"}, Outcome::Run, "./rel/../x/", kU, kW},
        OptionsCase{"empty_value_after_equals", {"-dir="}, Outcome::Run, "", kU, kW},
        OptionsCase{"value_may_start_with_dash", {"-dir", "-weird"}, Outcome::Run, "-weird", kU, kW},
        OptionsCase{"equals_inside_value", {"-url=http://h/?a=b"}, Outcome::Run, "", "http://h/?a=b", kW},
        OptionsCase{"stops_at_non_option", {"-dir", "a", "stray", "-bogus"}, Outcome::Run, "a", kU, kW},
        OptionsCase{"single_dash_stops", {"-", "-bogus"}, Outcome::Run, "", kU, kW},
        OptionsCase{"double_dash_ends_options", {"--", "-bogus"}, Outcome::Run, "", kU, kW},
        OptionsCase{"last_value_wins", {"-dir", "a", "-dir", "b"}, Outcome::Run, "b", kU, kW},
        OptionsCase{"help_short", {"-h"}, Outcome::Help, "", "", ""},
        OptionsCase{"help_long_double_dash", {"--help"}, Outcome::Help, "", "", ""},
        OptionsCase{"help_after_option", {"-dir", "x", "-help"}, Outcome::Help, "", "", ""},
        OptionsCase{"unknown", {"-port", "1"}, Outcome::Invalid, "", "", ""},
        OptionsCase{"case_matters", {"-DIR", "x"}, Outcome::Invalid, "", "", ""},
        OptionsCase{"missing_value", {"-url"}, Outcome::Invalid, "", "", ""},
        OptionsCase{"triple_dash", {"---dir", "x"}, Outcome::Invalid, "", "", ""},
        OptionsCase{"equals_without_name", {"-=x"}, Outcome::Invalid, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, DefaultsAreHttpsBaseAndWssEndpointOnSameHost) {
    const std::string base = kDefaultBaseURL, ws = kDefaultSignalURL;
    ASSERT_EQ(base.rfind("https://", 0), 0u);
    EXPECT_EQ(base.find('/', 8), std::string::npos) << "the base address has no path";
    EXPECT_EQ(ws, "wss://" + base.substr(8) + "/ws");
}

TEST(Options, UsageListsEveryOptionWithTextAndDefault) {
    std::string u = optionsUsage("oskelo-agent");
    for (const char* s : {"-dir", "Принудительно задать папку раздачи", "-url", "Базовый URL веб-интерфейса",
                          "-ws", "URL сигнального сервера WebSocket", kDefaultBaseURL, kDefaultSignalURL})
        EXPECT_NE(u.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace oskelo
