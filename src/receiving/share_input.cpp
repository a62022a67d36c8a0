#include "receiving/share_input.h"

#include <cstdint>
#include <optional>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

namespace oskelo {
namespace {

// Any valid host name will do: only the path and query of a bare path are used.
constexpr std::string_view kPlaceholderBase = "https://placeholder.invalid/";

// Unicode White_Space code points (no packaged library here offers a plain UTF-8 trim).
bool isUnicodeSpace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the UTF-8 sequence that starts at s[i]; nullopt when it is not a valid one.
std::optional<std::uint32_t> decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::uint32_t cp;
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    return cp;
}

// Characters RFC 3986 allows literally in a path (the "%" of escapes included).
bool isPathChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Pasted links often carry spaces or non-ASCII letters in their path; they are escaped before
// the strict parse so that such a link reads as a browser would read it.
std::string escapeLoosePath(std::string_view url) {
    std::size_t authority = url.find("://");
    std::size_t pathStart = url.find('/', authority == std::string_view::npos ? 0 : authority + 3);
    if (pathStart == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, pathStart));
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : url.substr(pathStart)) {
        if (isPathChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Percent-decoding with "+" read as a space; nullopt on a malformed escape.
std::optional<std::string> decodeQueryPart(std::string_view s) {
    auto pct = boost::urls::make_pct_string_view(s);
    if (!pct) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return pct->decode(opts);
}

// The first value of the parameter `name`; parameters with ";" or a bad escape are skipped.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        if (!part.empty() && part.find(';') == std::string_view::npos) {
            std::size_t eq = part.find('=');
            auto key = decodeQueryPart(part.substr(0, eq));
            auto value = decodeQueryPart(eq == std::string_view::npos ? std::string_view{}
                                                                       : part.substr(eq + 1));
            if (key && value && *key == name) return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// Boost.URL 1.81 takes "host:abc" for a host with an empty port; a port is digits only.
bool hasValidPort(std::string_view url) {
    std::size_t start = url.find("://");
    if (start == std::string_view::npos) return true;
    start += 3;
    std::string_view authority = url.substr(start, url.find('/', start) - start);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (std::size_t bracket = authority.rfind(']'); bracket != std::string_view::npos)
        authority.remove_prefix(bracket + 1);
    std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return true;
    for (char c : authority.substr(colon + 1))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        auto cp = decodeAt(s, begin, len);
        if (!cp || !isUnicodeSpace(*cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 0;
        auto cp = decodeAt(s, start, len);
        if (!cp || start + len != end || !isUnicodeSpace(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

ShareInput parseShareInput(std::string_view input) {
    std::string_view text = trimUnicodeSpace(input);
    if (text.empty()) return {};
    const ShareInput unusable{"", std::string(text)};

    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return unusable;

    std::string url;
    if (text.starts_with("http://") || text.starts_with("https://")) {
        url = text;
    } else {
        std::string_view rest = text;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        url = std::string(kPlaceholderBase) + std::string(rest);
    }

    // The fragment plays no part; the query is read on its own, parameter by parameter.
    std::string_view view(url);
    view = view.substr(0, view.find('#'));
    std::optional<std::string_view> query;
    if (std::size_t q = view.find('?'); q != std::string_view::npos) {
        query = view.substr(q + 1);
        view = view.substr(0, q);
    }

    const std::string escaped = escapeLoosePath(view);  // the parsed view points into it
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed || !hasValidPort(escaped)) return unusable;

    std::string token;
    if (query) {
        if (auto v = firstQueryValue(*query, "token")) token = std::string(trimUnicodeSpace(*v));
    }
    if (token.empty()) return unusable;

    std::string path = parsed->path();
    std::string_view p(path);
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
    std::string slug(p.substr(0, p.find('/')));
    return {slug, token};
}

}  // namespace oskelo
