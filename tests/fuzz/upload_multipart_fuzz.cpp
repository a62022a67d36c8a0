// The upload's header and body parsing: a boundary read from a Content-Type and a file name read
// from a Content-Disposition read back the same once written as quoted strings; the body reader
// gives the same parts however the body is split into pieces; a body written from parts reads
// back as exactly those parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/multipart.h"
#include "fuzz_check.h"

namespace {

using namespace oskelo;
using namespace oskelo::dashboard;
using oskelo::fuzz::shown;

// Writes a quoted string by putting a backslash before each quote and backslash: a"b becomes
// "a\"b". Other bytes, line breaks included, pass through as they are.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// A missing file name and an empty one compare as different.
struct Part {
    std::optional<std::string> fileName;
    std::string data;
    bool operator==(const Part&) const = default;
};

// Failure and completeness are compared along with the parts, so a malformed body must fail in the
// same way, after the same parts, however it is split.
struct Outcome {
    std::vector<Part> parts;
    bool complete = false;
    MultipartReader::Failure failure = MultipartReader::Failure::None;
    bool operator==(const Outcome&) const = default;
};

// The body fed in pieces that end at the given offsets (and at its end).
Outcome readBody(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
    Outcome out;
    MultipartReader reader(
        boundary,
        [&](const std::optional<std::string>& name) {
            out.parts.push_back({name, {}});
            return true;
        },
        [&](const char* data, std::size_t n) {
            // Data is appended to the newest part, and back() on an empty list would be undefined.
            FUZZ_CHECK(!out.parts.empty(), "data before any part");
            out.parts.back().data.append(data, n);
            return true;
        });
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // Expects ascending offsets. A body of 10 bytes with cuts 3, 3 and 20 is fed as 3 bytes, 0
        // bytes and, after the loop, the last 7; the 20 is skipped.
        if (cut < at || cut > body.size()) continue;
        if (!reader.feed(body.data() + at, cut - at)) break;
        at = cut;
    }
    // Once a failure is reported, the rest is not fed.
    if (reader.failure() == MultipartReader::Failure::None) reader.feed(body.data() + at, body.size() - at);
    out.complete = reader.complete();
    out.failure = reader.failure();
    return out;
}

void headerValuesReadBack(std::string_view text) {
    if (auto b = multipartBoundary(text)) {
        FUZZ_CHECK(!b->empty() && b->find_first_of("\r\n") == std::string::npos, "boundary %s from %s",
                   shown(*b).c_str(), shown(text).c_str());
        // The charset in front makes the boundary the second parameter, so it has to be found by
        // its name.
        auto again = multipartBoundary("multipart/form-data; charset=utf-8; boundary=" + quoted(*b));
        FUZZ_CHECK(again && *again == *b, "boundary %s does not read back", shown(*b).c_str());
    }
    auto name = partFileName(text);
    // The result has two layers, and there is a name to check only when both hold a value.
    if (name && *name) {
        FUZZ_CHECK(!(*name)->empty(), "empty file name from %s", shown(text).c_str());
        auto again = partFileName("form-data; name=\"file\"; filename=" + quoted(**name));
        FUZZ_CHECK(again && *again && **again == **name, "file name %s does not read back", shown(**name).c_str());
    }
}

void bodySplitAnyway(FuzzedDataProvider& in) {
    const std::string boundary = in.ConsumeBool() ? "b" : "----formdata0123";
    std::vector<std::size_t> cuts;
    const int n = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < n; ++i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    // readBody skips a cut that lies before the previous one, so unsorted cuts would be lost.
    std::sort(cuts.begin(), cuts.end());
    const std::string body = in.ConsumeRemainingBytesAsString();
    // No cuts means a single feed; this is the reference for the split readings.
    const Outcome whole = readBody(boundary, body, {});
    FUZZ_CHECK(readBody(boundary, body, cuts) == whole, "pieces read otherwise than the whole of %s",
               shown(body).c_str());
    std::vector<std::size_t> bytes;
    // The end needs no cut of its own: a body of 4 bytes gets cuts 1, 2 and 3, and the final feed
    // brings the fourth byte.
    for (std::size_t i = 1; i < body.size() && i < 512; ++i) bytes.push_back(i);
    if (body.size() < 512)
        FUZZ_CHECK(readBody(boundary, body, bytes) == whole, "bytes one by one read otherwise than %s",
                   shown(body).c_str());
}

void writtenPartsReadBack(FuzzedDataProvider& in) {
    const std::string boundary = "x" + std::to_string(in.ConsumeIntegral<std::uint32_t>());
    const std::string delimiter = "\r\n--" + boundary;
    std::vector<Part> parts;
    const int count = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < count; ++i) {
        Part p;
        std::string name = in.ConsumeRandomLengthString(64);
        if (name.find_first_of("\r\n") != std::string::npos) name.clear();  // a header line holds none
        if (!name.empty()) p.fileName = name;
        p.data = in.ConsumeRandomLengthString(512);
        // Data holding the delimiter would end its part early. A partial match at the end of the
        // data cannot join with the delimiter written after it, because the carriage return occurs
        // only at the delimiter's start.
        if (p.data.find(delimiter) != std::string::npos) p.data.clear();
        parts.push_back(std::move(p));
    }
    // The opening boundary line starts the body, so it goes without the line break that leads the
    // delimiter.
    std::string body = "--" + boundary + "\r\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        body += "Content-Disposition: form-data; name=\"f\"";
        if (parts[i].fileName) body += "; filename=" + quoted(*parts[i].fileName);
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + parts[i].data + delimiter;
        // A line break after the delimiter opens the next part, while two dashes close the body.
        // The line break before the delimiter belongs to it and not to the data.
        body += i + 1 < parts.size() ? "\r\n" : "--\r\n";
    }
    const Outcome got = readBody(boundary, body, {body.size() / 3, body.size() / 2});
    FUZZ_CHECK(got.complete && got.failure == MultipartReader::Failure::None && got.parts == parts,
               "written body reads otherwise: %s", shown(body).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    headerValuesReadBack(oskelo::fuzz::asText(data, size));
    {
        FuzzedDataProvider in(data, size);
        bodySplitAnyway(in);
    }
    {
        // A fresh provider is needed, as the previous check consumed its own to the end; both read
        // the same bytes from the start.
        FuzzedDataProvider in(data, size);
        writtenPartsReadBack(in);
    }
    return 0;
}
