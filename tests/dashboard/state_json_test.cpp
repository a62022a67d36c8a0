// The state reply's writers put strings, numbers and times straight into one buffer; their bytes
// must be those of the value writer (boost::json objects through toJsonText).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/json_text.h"
#include "core/rfc3339.h"
#include "receiving/download_job.h"
#include "sharing/shared_file.h"

namespace oskelo {
namespace {

using namespace std::chrono;

// The plain byte-by-byte form of the quoting rules, to hold the run-copying writer against.
std::string referenceQuote(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            static const char* const hex = "0123456789abcdef";
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) out += std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        bool ok = len != 0 && i + len <= s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi;
        for (std::size_t k = 2; ok && k < len; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
        if (!ok) {
            out += "\\ufffd";
            ++i;
        } else if (len == 3 && c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
            out += byte(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 3;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out + "\"";
}

const std::vector<std::string> kTricky = {
    "",
    "plain.txt",
    "<script>alert(1)</script> & \"quotes\" \\ back",
    "Отчёт за квартал <1> & приложения.pdf",
    "line\xE2\x80\xA8sep\xE2\x80\xA9para",
    "ctl \x01\x08\x09\x0A\x0C\x0D\x1F\x7F end",
    std::string("nul\0byte", 8),
    "bad \xFF\xFE lone \x80 cont",
    "cut \xD0",                         // two-byte sequence cut off at the end
    "cut3 \xE2\x82",                    // three-byte sequence cut off at the end
    "overlong \xC0\xAF \xE0\x80\xAF",   // overlong forms
    "surrogate \xED\xA0\x80",           // UTF-16 surrogate in UTF-8
    "above \xF4\x90\x80\x80",           // beyond U+10FFFF
    "\xD0\x41 lead then ASCII",
    "emoji \xF0\x9F\x98\x80 euro \xE2\x82\xAC",
};

TEST(FastJsonWriter, QuotesLikeTheByteByByteRules) {
    for (const auto& s : kTricky) {
        EXPECT_EQ(jsonQuote(s), referenceQuote(s)) << s;
        std::string appended = "x";
        appendJsonString(appended, s);
        EXPECT_EQ(appended, "x" + referenceQuote(s));
        // What a JSON reader gets back is the text with invalid bytes replaced.
        EXPECT_EQ(boost::json::parse(jsonQuote(s)).as_string(), toValidUtf8(s)) << s;
    }
    EXPECT_EQ(jsonQuote("a<b>&\xE2\x80\xA8\xFF\x01"), R"("a\u003cb\u003e\u0026\u2028\ufffd\u0001")");

    // Random strings drawn from the bytes that matter: runs, escapes and broken sequences at
    // every position.
    const unsigned char alphabet[] = {'a', ' ', '<', '&', '"', '\\', 0x01, 0x1F, 0x7F, 0x80, 0xA8, 0xA9, 0xBF,
                                      0xC0, 0xC2, 0xD0, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(20240305);
    for (int round = 0; round < 20000; ++round) {
        // Mostly plain letters, so that long plain runs meet the other bytes at every offset.
        std::string s(rng() % 40, '\0');
        for (auto& ch : s) ch = rng() % 3 ? 'a' + static_cast<char>(rng() % 26) : static_cast<char>(alphabet[rng() % sizeof alphabet]);
        ASSERT_EQ(jsonQuote(s), referenceQuote(s)) << "round " << round;
    }
}

boost::json::object fileObject(SharedFile& f) {
    boost::json::object o;
    o["name"] = f.Name;
    o["size"] = f.Size;
    o["slug"] = f.Slug;
    o["token"] = f.Token;
    o["link"] = f.Link;
    o["downloads"] = f.Downloads;
    o["added_at"] = formatRfc3339Local(f.AddedAt);
    return o;
}

boost::json::object jobObject(const DownloadJob& j) {
    boost::json::object o;
    o["id"] = j.ID;
    o["slug"] = j.Slug;
    o["token"] = j.Token;
    o["file_name"] = j.FileName;
    o["file_size"] = j.FileSize;
    o["received"] = j.Received;
    o["status"] = j.Status;
    if (!j.Error.empty()) o["error"] = j.Error;
    if (!j.SavedPath.empty()) o["saved_path"] = j.SavedPath;
    o["started_at"] = formatRfc3339Local(j.StartedAt);
    return o;
}

TEST(FastJsonWriter, RecordsMatchTheValueWriter) {
    const auto base = system_clock::time_point(seconds(1709618828));
    const std::int64_t numbers[] = {0, 5, -1, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};
    const system_clock::time_point times[] = {base, base + milliseconds(250), base + nanoseconds(123456789),
                                              system_clock::time_point(seconds(-1) + milliseconds(500))};
    std::size_t k = 0;
    for (const auto& s : kTricky) {
        SharedFile f;
        f.Name = s;
        f.Slug = kTricky[(k + 1) % kTricky.size()];
        f.Token = kTricky[(k + 2) % kTricky.size()];
        f.Link = "https://share.example/" + s;
        f.Size = numbers[k % 5];
        f.Downloads = numbers[(k + 1) % 5];
        f.AddedAt = times[k % 4];
        EXPECT_EQ(sharedFileJson(f), toJsonText(fileObject(f))) << s;

        DownloadJob j;
        j.ID = "t_" + s;
        j.Slug = f.Slug;
        j.Token = f.Token;
        j.FileName = s;
        j.FileSize = numbers[(k + 2) % 5];
        j.Received = numbers[(k + 3) % 5];
        j.Status = "downloading";
        j.StartedAt = times[(k + 1) % 4];
        EXPECT_EQ(downloadJobJson(j), toJsonText(jobObject(j))) << s;
        j.Error = s.empty() ? "сбой" : s;
        j.SavedPath = "/srv/" + s;
        EXPECT_EQ(downloadJobJson(j), toJsonText(jobObject(j))) << s;
        ++k;
    }
}

TEST(FastJsonWriter, KeptTimeTextFollowsTheRecordsTime) {
    DownloadJob j;
    j.StartedAt = system_clock::time_point(seconds(1709618828) + milliseconds(5));
    j.startedAtText.prime(j.StartedAt);
    const DownloadJob copy = j;  // the dashboard lists copies: they keep the text made for the job
    std::string a, b;
    j.startedAtText.appendTo(a, j.StartedAt);
    copy.startedAtText.appendTo(b, copy.StartedAt);
    EXPECT_EQ(a, formatRfc3339Local(j.StartedAt));
    EXPECT_EQ(b, a);

    // A record whose time is set after its text was made is written with its own time.
    j.StartedAt += hours(1);
    std::string c;
    j.startedAtText.appendTo(c, j.StartedAt);
    EXPECT_EQ(c, formatRfc3339Local(j.StartedAt));
    EXPECT_NE(c, a);
    EXPECT_EQ(boost::json::parse(downloadJobJson(j)).at("started_at").as_string(), c);
}

}  // namespace
}  // namespace oskelo
