/*
 * Reads a multipart upload piece by piece, without holding whole files. multipartBoundary takes
 * the boundary from the Content-Type, and a MultipartReader built with it accepts body bytes
 * through feed in whatever pieces they arrive. The reader moves from preamble to head to data and
 * back to head until the closing boundary, calling onPart_ once a head is complete and onData_ for
 * the content that follows. Bytes that may still turn out to be a delimiter or an unfinished head
 * wait in buf_ between calls. Once failed, it stays failed.
 */
#include "dashboard/multipart.h"

#include <utility>
#include <vector>

#include "base/ascii_case.h"

namespace oskelo::dashboard {
namespace {

// A part's header block may not grow past this before its blank line.
constexpr std::size_t kMaxPartHead = 16 * 1024;

struct Parameter {
    std::string name;  // lower case
    std::string value;
};

bool isOws(char c) { return c == ' ' || c == '\t'; }

bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower; '[' becomes '{' and '@' becomes '`', both
    // outside a to z.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skipOws(std::string_view s, std::size_t& i) {
    while (i < s.size() && isOws(s[i])) ++i;
}

// Returns an empty view and leaves i unmoved when no token starts here, which the callers reject.
std::string_view readToken(std::string_view s, std::size_t& i) {
    const std::size_t b = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    return s.substr(b, i - b);
}

// `s` is what follows the media or disposition type: *( OWS ";" OWS [ name "=" value ] ).
// A value is a quoted string or runs to the next ";" (trailing white space dropped). Inside a
// quoted string a backslash escapes only '"' and '\', so a Windows path keeps its separators.
std::optional<std::vector<Parameter>> readParameters(std::string_view s) {
    // For '; Name="a;b" ; x=1 ' the result is name with a;b and x with 1.
    std::vector<Parameter> out;
    std::size_t i = 0;
    for (;;) {
        skipOws(s, i);
        if (i == s.size()) return out;
        if (s[i] != ';') return std::nullopt;
        ++i;
        skipOws(s, i);
        if (i == s.size() || s[i] == ';') continue;
        const std::string_view name = readToken(s, i);
        if (name.empty()) return std::nullopt;
        skipOws(s, i);
        if (i == s.size() || s[i] != '=') return std::nullopt;
        ++i;
        skipOws(s, i);
        Parameter p{toLowerAscii(name), {}};
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                const char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // In "C:\new" the backslash stays, since n is not escapable; \" yields a bare
                // quote that does not close the string.
                if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) {
                    p.value += s[i++];
                    continue;
                }
                p.value += c;
            }
            if (!closed) return std::nullopt;
        } else {
            const std::size_t b = i;
            while (i < s.size() && s[i] != ';') ++i;
            std::size_t e = i;
            while (e > b && isOws(s[e - 1])) --e;
            p.value = std::string(s.substr(b, e - b));
        }
        out.push_back(std::move(p));
    }
}

// The first match wins when a name is repeated. The pointer holds only as long as the vector is
// unchanged.
const Parameter* findParameter(const std::vector<Parameter>& ps, std::string_view name) {
    for (const auto& p : ps)
        if (p.name == name) return &p;
    return nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// charset "'" [language] "'" percent-encoded bytes, as RFC 8187 has it.
Result<std::string> decodeExtendedValue(std::string_view v) {
    const auto q1 = v.find('\'');
    // Without a first quote the second search is skipped, as q1 + 1 would wrap round to 0 and
    // start over.
    const auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return Error("malformed extended file name");
    const std::string_view charset = v.substr(0, q1);
    const bool utf8 = equalsIgnoreAsciiCase(charset, "utf-8");
    if (!utf8 && !equalsIgnoreAsciiCase(charset, "iso-8859-1"))
        return Error("unsupported file name charset: " + std::string(charset));
    std::string bytes;
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            bytes += v[i];
            continue;
        }
        // Both digits must lie inside the value: "%4" at the end is an error, "%41" is 'A'.
        if (i + 2 >= v.size() || hexValue(v[i + 1]) < 0 || hexValue(v[i + 2]) < 0)
            return Error("malformed extended file name");
        bytes += static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
        i += 2;
    }
    if (utf8) return bytes;
    std::string out;  // ISO-8859-1: each byte is the code point of the same number
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two UTF-8 bytes hold the code point: 0xE9 becomes 0xC3 0xA9, the top two bits in the
            // first and the low six in the second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    std::size_t i = 0;
    skipOws(contentType, i);
    const std::string_view type = readToken(contentType, i);
    if (i == contentType.size() || contentType[i] != '/') return std::nullopt;
    ++i;
    const std::string_view subtype = readToken(contentType, i);
    if (!equalsIgnoreAsciiCase(type, "multipart") ||
        !(equalsIgnoreAsciiCase(subtype, "form-data") || equalsIgnoreAsciiCase(subtype, "mixed")))
        return std::nullopt;
    auto params = readParameters(contentType.substr(i));
    if (!params) return std::nullopt;
    std::optional<std::string> boundary;
    for (const auto& p : *params) {
        if (p.name != "boundary") continue;
        if (boundary) return std::nullopt;  // two boundaries: which one would the sender mean?
        boundary = p.value;
    }
    // A CR or LF can get in through a quoted value; the delimiter must fit on one line, so such a
    // boundary is refused.
    if (!boundary || boundary->empty() ||
        boundary->find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    return boundary;
}

Result<std::optional<std::string>> partFileName(std::string_view value) {
    std::size_t i = 0;
    skipOws(value, i);
    if (readToken(value, i).empty()) return Error("malformed content disposition");
    auto params = readParameters(value.substr(i));
    if (!params) return Error("malformed content disposition");
    if (const Parameter* ext = findParameter(*params, "filename*")) {
        auto name = decodeExtendedValue(ext->value);
        if (!name) return name.error();
        // An empty extended name falls through to the plain one, whereas a malformed one is an
        // error even if filename is readable.
        if (!name->empty()) return std::optional<std::string>(std::move(*name));
    }
    if (const Parameter* plain = findParameter(*params, "filename"); plain && !plain->value.empty())
        return std::optional<std::string>(plain->value);
    return std::optional<std::string>();
}

MultipartReader::MultipartReader(std::string boundary, PartStart onPart, PartData onData)
    : delimiter_("\r\n--" + boundary), onPart_(std::move(onPart)), onData_(std::move(onData)),
      buf_("\r\n") {}  // the first boundary may open the body without a line break before it

bool MultipartReader::fail(Failure f, std::string text) {
    state_ = State::Failed;
    failure_ = f;
    error_ = std::move(text);
    return false;
}

// Runs once per part on its header lines, without the blank line, and calls onPart_ even when no
// file name was found. Headers other than Content-Disposition are only checked for a colon; a
// later Content-Disposition replaces the name from an earlier one.
bool MultipartReader::startPart(std::string_view head) {
    std::optional<std::string> fileName;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return fail(Failure::Malformed, "multipart: malformed part header");
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && isOws(name.back())) name.remove_suffix(1);
        if (!equalsIgnoreAsciiCase(name, "content-disposition")) continue;
        auto fn = partFileName(line.substr(colon + 1));
        if (!fn) return fail(Failure::BadFileName, "multipart: " + fn.error().text);
        fileName = std::move(*fn);
    }
    if (!onPart_(fileName)) return fail(Failure::Stopped, {});
    return true;
}

// Decides from the bytes after the boundary text, and says More when they have not all arrived, so
// that feed waits instead of guessing. The next argument is written only with Yes.
MultipartReader::Delimiter MultipartReader::delimiterAt(std::size_t at, std::size_t& next) const {
    std::size_t i = at + delimiter_.size();
    if (buf_.size() < i + 2) return Delimiter::More;
    if (buf_.compare(i, 2, "--") == 0) {
        next = std::string::npos;  // the closing one
        return Delimiter::Yes;
    }
    const std::size_t padding = i;
    while (i < buf_.size() && isOws(buf_[i])) ++i;  // transport padding
    // The cap bounds how much padding is held while waiting for its CRLF; a longer run is not a
    // delimiter.
    if (i - padding > 1024) return Delimiter::No;
    if (buf_.size() < i + 2) return Delimiter::More;
    if (buf_.compare(i, 2, "\r\n") != 0) return Delimiter::No;  // a line that merely begins like one
    next = i + 2;
    return Delimiter::Yes;
}

// Loops because one piece may hold several parts, and returns true as soon as more input is
// needed. Content reaches onData_ in fragments whose sizes depend on how the input was cut, and
// the pointer is valid only during the call.
bool MultipartReader::feed(const char* data, std::size_t n) {
    if (state_ == State::Failed) return false;
    if (state_ == State::End) return true;  // the epilogue is ignored
    buf_.append(data, n);
    for (;;) {
        switch (state_) {
            case State::Preamble:
            case State::Data: {
                const bool keep = state_ == State::Data;
                std::size_t from = 0, at, next = 0;
                Delimiter d = Delimiter::No;
                while ((at = buf_.find(delimiter_, from)) != std::string::npos &&
                       (d = delimiterAt(at, next)) == Delimiter::No)
                    from = at + 1;
                // Everything before a possible delimiter is content (or preamble).
                std::size_t done = at;
                // The last delimiter_.size() - 1 bytes may be the start of a delimiter cut in two.
                // With boundary X the delimiter has 5 bytes, so 12 buffered bytes release 8 and
                // keep 4.
                if (at == std::string::npos)
                    done = buf_.size() >= delimiter_.size() ? buf_.size() - (delimiter_.size() - 1) : 0;
                if (done > 0 && keep && !onData_(buf_.data(), done)) return fail(Failure::Stopped, {});
                // With More, the undecided delimiter stays at the front of buf_ and is examined
                // again on the next call.
                if (at == std::string::npos || d == Delimiter::More) {
                    buf_.erase(0, done);
                    return true;
                }
                if (next == std::string::npos) {
                    state_ = State::End;
                    buf_.clear();
                    return true;
                }
                buf_.erase(0, next);
                state_ = State::Head;
                break;
            }
            case State::Head: {
                std::size_t headEnd;
                std::size_t skip;
                // Tested first, since a search for the blank line would run on into the content.
                if (buf_.compare(0, 2, "\r\n") == 0) {  // a part without headers
                    headEnd = 0;
                    skip = 2;
                } else if ((headEnd = buf_.find("\r\n\r\n")) != std::string::npos) {
                    skip = headEnd + 4;
                } else {
                    if (buf_.size() > kMaxPartHead) return fail(Failure::Malformed, "multipart: part header too large");
                    return true;
                }
                // The check above sees only unfinished heads; this one catches a long head that
                // arrived whole.
                if (headEnd > kMaxPartHead) return fail(Failure::Malformed, "multipart: part header too large");
                const std::string head = buf_.substr(0, headEnd);
                buf_.erase(0, skip);
                // Set before startPart so that a failure there, which sets Failed, is not
                // overwritten.
                state_ = State::Data;
                if (!startPart(head)) return false;
                break;
            }
            case State::End:
            case State::Failed:
                return state_ == State::End;
        }
    }
}

}  // namespace oskelo::dashboard
