// Reading the upload's multipart body: its content type, its parts' file names, its framing.
#include "dashboard/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oskelo::dashboard {
namespace {

// Checks three layers of upload parsing, from the content type down to the body. multipartBoundary
// and partFileName are driven by tables that pair an input with its expected result, and each
// failure message prints the row's input. MultipartReader is driven through readAll, which cuts a
// body into equal pieces, gathers the callbacks' output in a Seen, and reports the failure and the
// completeness separately. The two must be checked together, because a body can stop early with no
// failure and still not be complete.
TEST(MultipartBoundary, ReadsTheMediaTypeAndItsBoundaryParameter) {
    // The type and the parameter name match in any letter case, but the boundary keeps its own:
    // "BOUNDARY=abc" gives "abc" and "boundary=CaSe" gives "CaSe". The name must match whole, so
    // "xboundary=abc; boundary=def" gives "def". An empty, unterminated or repeated boundary gives
    // no value at all.
    struct Case {
        const char* type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/mixed;boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"abc\"", "abc"},
        {"multipart/form-data ; boundary = abc ", "abc"},
        {"multipart/form-data; boundary=CaSe", "CaSe"},
        {"multipart/form-data; xboundary=abc", std::nullopt},
        {"multipart/form-data; xboundary=abc; boundary=def", "def"},
        {"multipart/form-dataX; boundary=abc", std::nullopt},
        {"multipart/form-data-x; boundary=abc", std::nullopt},
        {"multipart/related; boundary=abc", std::nullopt},
        {"text/plain; boundary=abc", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data boundary=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.type), c.boundary) << c.type;
}

TEST(PartFileName, PlainExtendedAndMissingNames) {
    // An extended name wins over a plain one and is converted to UTF-8: %E9 in iso-8859-1 is
    // U+00E9, which becomes the bytes C3 A9. In a quoted name a backslash escapes a quote but
    // otherwise stays, so a Windows path keeps its separators.
    struct Case {
        const char* disposition;
        // nullopt means the part parsed well but names no file, which holds for an empty
        // filename="" too.
        std::optional<std::string> name;
    } cases[] = {
        {R"(form-data; name="files"; filename="a.txt")", "a.txt"},
        {R"(form-data; filename="a.txt"; name="files")", "a.txt"},
        {R"(FORM-DATA; FILENAME="a.txt")", "a.txt"},
        {R"(form-data; name=files; filename=a.txt)", "a.txt"},
        {R"(form-data; name="files"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf)", "отчёт.pdf"},
        {R"(form-data; filename*=iso-8859-1'en'caf%E9.txt)", "caf\xC3\xA9.txt"},
        {R"(form-data; filename="fallback.txt"; filename*=utf-8''real.txt)", "real.txt"},
        {R"(form-data; filename="C:\Users\me\x.txt")", "C:\\Users\\me\\x.txt"},
        {R"(form-data; filename="say \"hi\".txt")", "say \"hi\".txt"},
        {"form-data; filename=\"line\nbreak.txt\"", "line\nbreak.txt"},
        {R"(form-data; name="note")", std::nullopt},
        {R"(form-data; name="files"; filename="")", std::nullopt},
        {R"(form-data)", std::nullopt},
    };
    for (const auto& c : cases) {
        // The result has two levels: the outer one says whether the header parsed, the inner
        // optional whether it named a file. The outer one must be asserted before it is
        // dereferenced.
        auto got = partFileName(c.disposition);
        ASSERT_TRUE(got) << c.disposition << ": " << got.error().text;
        EXPECT_EQ(*got, c.name) << c.disposition;
    }
    // These must be errors rather than nullopt: an open quote, an unsupported charset, a bad
    // percent escape, an extended value without its charset quotes, an empty disposition type and
    // an empty parameter name.
    for (const char* bad : {R"(form-data; filename="unterminated)", R"(form-data; filename*=koi8-r''x.txt)",
                            R"(form-data; filename*=UTF-8''bad%zz.txt)", R"(form-data; filename*=x.txt)",
                            R"(; filename="a")", R"(form-data; =x)"})
        EXPECT_FALSE(partFileName(bad)) << bad;
}

// Both vectors grow together when a part starts, so index i in each belongs to the same part. Data
// is appended to the last entry, which relies on the reader announcing a part before it delivers
// any of its bytes.
struct Seen {
    std::vector<std::optional<std::string>> names;
    std::vector<std::string> contents;
};

// Feeds `body` in pieces of `step` bytes.
MultipartReader::Failure readAll(const std::string& body, std::size_t step, Seen& seen, bool& complete) {
    MultipartReader r(
        "XyZ",
        [&](const std::optional<std::string>& name) {
            seen.names.push_back(name);
            seen.contents.emplace_back();
            return true;
        },
        [&](const char* d, std::size_t n) {
            seen.contents.back().append(d, n);
            return true;
        });
    // The last piece may be shorter: 10 bytes with a step of 4 go in as 4, 4 and 2. The step must
    // not be zero, or the loop would not advance.
    for (std::size_t i = 0; i < body.size(); i += step)
        if (!r.feed(body.data() + i, std::min(step, body.size() - i))) break;
    complete = r.complete();
    return r.failure();
}

TEST(MultipartReader, SplitsPartsWhateverThePiecesOfTheBody) {
    // The line break before a boundary belongs to the boundary, so the first part ends in "-"
    // without one. A line that merely starts like the boundary stays content, while trailing
    // spaces after a real one are accepted. The preamble and the epilogue reach no part.
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nfirst\r\n--XyZnot a boundary\r\n-\r\n"
        "--XyZ  \r\ncontent-disposition: form-data; name=\"note\"\r\n\r\nfield\r\n"
        "--XyZ\r\n\r\nno headers\r\n"
        "--XyZ\r\nContent-Disposition: form-data; filename=\"e\"\r\n\r\n\r\n--XyZ--\r\nepilogue --XyZ";
    // A step of 1 splits each boundary and line break across calls, and body.size() delivers
    // everything in one call. The expected parts are the same for all steps.
    for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(7), body.size()}) {
        SCOPED_TRACE(step);
        Seen seen;
        bool complete = false;
        EXPECT_EQ(readAll(body, step, seen, complete), MultipartReader::Failure::None);
        EXPECT_TRUE(complete);
        EXPECT_EQ(seen.names, (std::vector<std::optional<std::string>>{"a.txt", std::nullopt, std::nullopt, "e"}));
        EXPECT_EQ(seen.contents,
                  (std::vector<std::string>{"first\r\n--XyZnot a boundary\r\n-", "field", "no headers", ""}));
    }
    // The body may open with its first boundary.
    Seen seen;
    // This body also ends right after the closing dashes, with no line break, and must still count
    // as complete.
    bool complete = false;
    readAll("--XyZ\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nx\r\n--XyZ--", 3, seen, complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(seen.contents, std::vector<std::string>{"x"});
}

TEST(MultipartReader, MalformedBodiesAndNames) {
    struct Case {
        std::string body;
        MultipartReader::Failure failure;
    } cases[] = {
        {"--XyZ\r\nContent-Disposition: form-data; filename=\"a\r\n\r\nx\r\n--XyZ--",
         MultipartReader::Failure::BadFileName},
        {"--XyZ\r\nContent-Disposition: form-data; filename*=koi8-r''a\r\n\r\nx\r\n--XyZ--",
         MultipartReader::Failure::BadFileName},
        {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", MultipartReader::Failure::Malformed},
        // a line that only begins like the boundary is preamble, so no part ever starts
        {"--XyZ garbage\r\n\r\nx\r\n--XyZx", MultipartReader::Failure::None},
        {"--XyZ\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--XyZ--", MultipartReader::Failure::Malformed},
    };
    for (const auto& c : cases) {
        Seen seen;
        bool complete = false;
        // The text is cut to 60 characters so that the row with the 20000-character header does
        // not flood the failure message.
        EXPECT_EQ(readAll(c.body, 5, seen, complete), c.failure) << c.body.substr(0, 60);
        EXPECT_FALSE(complete);
    }
    // A body that stops before its closing boundary is not complete.
    Seen seen;
    // Starting from true proves that readAll really stored false here.
    bool complete = true;
    EXPECT_EQ(readAll("--XyZ\r\n\r\nhalf", 4, seen, complete), MultipartReader::Failure::None);
    EXPECT_FALSE(complete);
}

}  // namespace
}  // namespace oskelo::dashboard
