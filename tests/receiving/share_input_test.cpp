/*
 * Runs parseShareInput() over a table of pasted texts and compares the slug and token it returns.
 * The table covers full links, links without scheme or host, percent escapes, surrounding white
 * space and text that is no link.
 */
#include "receiving/share_input.h"

#include <gtest/gtest.h>

namespace oskelo {
namespace {

struct Case {
    std::string text;
    std::string slug;
    std::string token;
};

// GoogleTest finds this function by the argument's type and uses it to show a case. Control
// characters and quotes are escaped, so byte 0x01 shows as \x01, while UTF-8 bytes pass through
// and Cyrillic stays readable.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"';
    // Must be unsigned: where char is signed, UTF-8 bytes would be negative, count as below 0x20
    // and index hex out of range.
    for (unsigned char ch : c.text) {
        if (ch < 0x20 || ch == 0x7F || ch == '"') {
            static const char* hex = "0123456789abcdef";
            *os << "\\x" << hex[ch >> 4] << hex[ch & 0xF];
        } else {
            *os << ch;
        }
    }
    *os << '"';
}

class ParseShareInput : public ::testing::TestWithParam<Case> {};

TEST_P(ParseShareInput, ReadsSlugAndToken) {
    const Case& c = GetParam();
    ShareInput got = parseShareInput(c.text);
    EXPECT_EQ(got.slug, c.slug) << c.text;
    EXPECT_EQ(got.token, c.token) << c.text;
}

// Texts that are no usable link come back whole (trimmed) as the token with an empty slug.
const std::string kBad1 = "https://share.oskelo.ru/abc/?token=t1;x=1";

INSTANTIATE_TEST_SUITE_P(
    Links, ParseShareInput,
    ::testing::Values(
        Case{"https://share.oskelo.ru/abc/?token=t1", "abc", "t1"},
        Case{"http://127.0.0.1:8080/abc/?token=t1", "abc", "t1"},
        Case{"abc/?token=t1", "abc", "t1"},
        Case{"/abc?token=t1", "abc", "t1"},
        Case{"///abc?token=t1", "abc", "t1"},
        Case{"abc/more/parts?token=t1", "abc", "t1"},
        Case{"https://h/abc/?token=%20t1%20", "abc", "t1"},
        Case{"https://h/abc/?token=t1&token=t2", "abc", "t1"},
        Case{"https://h/abc/?token=a+b", "abc", "a b"},
        Case{"https://h/abc/?x=%zz&token=t1", "abc", "t1"},
        Case{"https://h/abc/?token=t%zz&token=t2", "abc", "t2"},
        Case{"https://h/abc/?token=t1#frag?token=t9", "abc", "t1"},
        Case{"http://[::1]:8080/abc/?token=t1", "abc", "t1"},
        Case{"https://h:/abc/?token=t1", "abc", "t1"},
        Case{"host/abc/?token=t1", "host", "t1"},
        Case{"HTTPS://host/abc/?token=t1", "HTTPS:", "t1"},
        Case{"https://h/%D0%BF%D1%80/?token=t1", "пр", "t1"},
        Case{"https://h/пр/?token=t1", "пр", "t1"},
        Case{"https://h/a%2Fb/?token=t1", "a", "t1"},
        // white space as Unicode defines it, around the text: tab, no-break space, ideographic space
        Case{"\t\xC2\xA0 https://h/abc/?token=t1 \xE3\x80\x80\n", "abc", "t1"},
        Case{"", "", ""},
        Case{" \t\n", "", ""},
        Case{"?token=t1", "", "t1"},
        Case{kBad1, "", kBad1},
        Case{"https://h/abc/", "", "https://h/abc/"},
        Case{"https://h/abc/?token=", "", "https://h/abc/?token="},
        Case{"https://h/abc/?token=%20", "", "https://h/abc/?token=%20"},
        Case{"https://h/a%zz/?token=t1", "", "https://h/a%zz/?token=t1"},
        Case{"https://h:port/abc/?token=t1", "", "https://h:port/abc/?token=t1"},
        Case{"https://h h/abc/?token=t1", "", "https://h h/abc/?token=t1"},
        Case{"https://h/ab\x01" "c/?token=t1", "", "https://h/ab\x01" "c/?token=t1"},
        Case{"just some words", "", "just some words"}));

}  // namespace
}  // namespace oskelo
