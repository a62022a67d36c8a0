// Pasted share links: a slug is one path element and comes with a token free of surrounding
// space; the link written back from what was read (in full, as a bare path, or wrapped in
// white space) reads the same; trimming twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "receiving/share_input.h"

namespace {

using namespace oskelo;
using oskelo::fuzz::shown;

std::string percentEncoded(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = oskelo::fuzz::asText(data, size);
    const std::string_view trimmed = trimUnicodeSpace(input);
    FUZZ_CHECK(trimUnicodeSpace(trimmed) == trimmed, "trimming %s twice changes it", shown(input).c_str());

    const ShareInput read = parseShareInput(input);
    if (read.slug.empty()) return 0;
    FUZZ_CHECK(!read.token.empty(), "slug without a token from %s", shown(input).c_str());
    FUZZ_CHECK(read.slug.find('/') == std::string::npos, "slug %s holds a /", shown(read.slug).c_str());
    FUZZ_CHECK(trimUnicodeSpace(read.token) == read.token, "token %s not trimmed", shown(read.token).c_str());

    const std::string tail = percentEncoded(read.slug) + "/?token=" + percentEncoded(read.token);
    for (const std::string& link : {"https://share.example/" + tail, "/" + tail, "\xC2\xA0 http://127.0.0.1:8080/" + tail + "\n"}) {
        const ShareInput again = parseShareInput(link);
        FUZZ_CHECK(again.slug == read.slug && again.token == read.token, "%s read as %s / %s, written back as %s",
                   shown(input).c_str(), shown(read.slug).c_str(), shown(read.token).c_str(), shown(link).c_str());
    }
    return 0;
}
