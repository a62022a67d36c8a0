/*
 * Runs buildShareLink over a table of base address, slug and token. The rows pin down that
 * trailing slashes of the base collapse into one and that an empty slug drops its path segment
 * without leaving a double slash.
 */
#include <gtest/gtest.h>

#include "sharing/share_link.h"

namespace oskelo {
namespace {

TEST(ShareLink, JoinsBaseSlugAndToken) {
    struct Case {
        const char* base;
        const char* slug;
        const char* token;
        const char* link;
    } cases[] = {
        {"https://share.example", "abc", "t1", "https://share.example/abc/?token=t1"},
        {"https://share.example/", "ab", "t1", "https://share.example/ab/?token=t1"},
        {"https://share.example///", "ab", "t1", "https://share.example/ab/?token=t1"},
        {"https://share.example/", "", "t1", "https://share.example/?token=t1"},
        {"https://share.example", "", "t1", "https://share.example/?token=t1"},
        // inserted as they came, no escaping
        {"http://127.0.0.1:8080", "a-b_c", "x.y~z", "http://127.0.0.1:8080/a-b_c/?token=x.y~z"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows.
    for (const auto& c : cases) EXPECT_EQ(buildShareLink(c.base, c.slug, c.token), c.link);
}

}  // namespace
}  // namespace oskelo
