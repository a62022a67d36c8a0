#include "core/json_text.h"

#include "base/ascii_case.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/json/serialize.hpp>

namespace oskelo {

namespace {

// Boost.JSON's serializer has no option for the HTML-safe escapes or for repairing invalid UTF-8,
// so strings are written here; numbers and literals still come from the library.

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

// How the quoting loop treats each byte: copied as it is, escaped, or the start of a multi-byte
// sequence that has to be checked.
enum ByteClass : unsigned char { kPlain, kEscape, kMultiByte };

constexpr auto kByteClasses = [] {
    std::array<ByteClass, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
            t[c] = kEscape;
        else if (c >= 0x80)
            t[c] = kMultiByte;
        else
            t[c] = kPlain;
    }
    return t;
}();

void appendAsciiEscape(std::string& out, unsigned char c) {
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
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, sizeof esc);
        }
    }
}

// True when none of the eight bytes at p needs escaping or a UTF-8 check: each is ASCII from
// 0x20 up and none is one of " \ < > &.
bool eightPlainBytes(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (w & high) return false;  // a byte of a multi-byte sequence; below, every byte is < 0x80
    auto hasZeroByte = [](std::uint64_t v) { return ((v - ones) & ~v & high) != 0; };
    return ((w - ones * 0x20) & ~w & high) == 0 &&  // no control character
           !hasZeroByte(w ^ (ones * '"')) && !hasZeroByte(w ^ (ones * '\\')) && !hasZeroByte(w ^ (ones * '<')) &&
           !hasZeroByte(w ^ (ones * '>')) && !hasZeroByte(w ^ (ones * '&'));
}

// Runs of bytes that need no escaping are copied in one piece; the dashboard's state reply quotes
// thousands of strings per request.
void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* const p = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        const ByteClass cls = kByteClasses[c];
        if (cls == kPlain) {
            ++i;
            while (i + 8 <= n && eightPlainBytes(p + i)) i += 8;
            continue;
        }
        if (cls == kMultiByte) {
            if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
                i += 2;  // a well-formed two-byte sequence (Cyrillic, Latin accents): copied as it is
                continue;
            }
            const std::size_t len = utf8SequenceLength(s, i);
            const bool lineSeparator = len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                                       (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8;
            if (len != 0 && !lineSeparator) {
                i += len;
                continue;
            }
            out.append(p + run, i - run);
            if (len == 0) {
                out += "\\ufffd";  // one replacement character per invalid byte
                ++i;
            } else {
                out += static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            }
            run = i;
            continue;
        }
        out.append(p + run, i - run);
        appendAsciiEscape(out, c);
        run = ++i;
    }
    out.append(p + run, n - run);
    out.push_back('"');
}

void appendValue(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            appendQuoted(out, std::string_view(s.data(), s.size()));
            break;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                appendValue(out, e);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
                out.push_back(':');
                appendValue(out, kv.value());
            }
            out.push_back('}');
            break;
        }
        case boost::json::kind::double_: {
            const double d = v.get_double();
            if (std::isnan(d))
                out += "null";
            else if (std::isinf(d))
                out += d > 0 ? "1e999" : "-1e999";  // the library would write Infinity, which is not JSON
            else
                out += boost::json::serialize(v);
            break;
        }
        default:
            out += boost::json::serialize(v);  // integers, booleans, null
    }
}

boost::json::parse_options readOptions() {
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 64;
    return opt;
}

// Parser events written straight back out as compact text, numbers in their own characters: a
// parsed value keeps only a double, which has no form for 1e400 and drops the digits of a long
// integer. The members of a top-level object are noted as spans of the output.
class CompactWriter {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    struct Member {
        std::string key;
        std::size_t begin = 0, end = 0;  // the value's characters in the output
    };

    std::string out;
    std::vector<Member> members;  // of the top-level value when it is an object

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return open('{', true); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close('}'); }
    bool on_array_begin(boost::system::error_code&) { return open('[', false); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(']'); }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        separate();
        appendQuoted(out, text_);
        out.push_back(':');
        if (depth_ == 1 && topIsObject_) members.push_back({text_, out.size(), 0});
        text_.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        separate();
        appendQuoted(out, text_);
        text_.clear();
        return scalarDone();
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) { return number(s); }
    bool on_double(double, boost::json::string_view s, boost::system::error_code&) { return number(s); }
    bool on_bool(bool b, boost::system::error_code&) { return literal(b ? "true" : "false"); }
    bool on_null(boost::system::error_code&) { return literal("null"); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    // A comma before every element but the first of its container.
    void separate() {
        if (!out.empty() && out.back() != '[' && out.back() != '{' && out.back() != ':') out.push_back(',');
    }
    bool open(char c, bool object) {
        separate();
        if (depth_ == 0) topIsObject_ = object;
        out.push_back(c);
        ++depth_;
        return true;
    }
    bool close(char c) {
        out.push_back(c);
        --depth_;
        return scalarDone();
    }
    bool number(boost::json::string_view s) {
        text_.append(s.data(), s.size());
        separate();
        out += text_;  // the parser has checked it against the JSON number grammar
        text_.clear();
        return scalarDone();
    }
    bool literal(std::string_view s) {
        separate();
        out += s;
        return scalarDone();
    }
    // A value has ended: when it was a member of the top-level object, its span is complete.
    bool scalarDone() {
        if (depth_ == 1 && topIsObject_ && !members.empty()) members.back().end = out.size();
        return true;
    }

    std::string text_;  // the string, key or number being read
    std::size_t depth_ = 0;
    bool topIsObject_ = false;
};

// The library's own value builder, except for one reading: a zero with an exponent beyond the
// double range (0e844) comes out of the library as NaN, and is the zero it denotes here.
class ValueBuilder {
public:
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value_stack st;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        if (!inNumber_) negative_ = !s.empty() && s.front() == '-';
        inNumber_ = true;
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        inNumber_ = false;
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        inNumber_ = false;
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
        const bool negative = inNumber_ ? negative_ : !s.empty() && s.front() == '-';
        inNumber_ = false;
        st.push_double(std::isnan(d) ? (negative ? -0.0 : 0.0) : d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    bool inNumber_ = false;  // parts of a number split across writes have been seen
    bool negative_ = false;
};

Result<CompactWriter> writeCompact(std::string_view text) {
    boost::json::basic_parser<CompactWriter> p(readOptions());
    boost::system::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n != text.size()) ec = boost::json::error::extra_data;
    if (ec) return Error("invalid JSON: " + ec.message());
    return std::move(p.handler());
}

}  // namespace

std::string toJsonText(const boost::json::value& v) {
    std::string out;
    appendValue(out, v);
    return out;
}

std::string jsonQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendQuoted(out, s);
    return out;
}

void appendJsonString(std::string& out, std::string_view s) { appendQuoted(out, s); }

void appendJsonInt(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

const boost::json::value* findKey(const boost::json::object& o, std::string_view key) {
    if (const auto* exact = o.if_contains(key)) return exact;
    const boost::json::value* found = nullptr;
    for (const auto& kv : o) {
        if (keyMatches(std::string_view(kv.key().data(), kv.key().size()), key)) found = &kv.value();
    }
    return found;  // the last of several case variants, as a later key overrides an earlier one
}

bool keyMatches(std::string_view candidate, std::string_view key) { return equalsIgnoreAsciiCase(candidate, key); }

Result<std::string> compactJsonText(std::string_view text) {
    auto w = writeCompact(text);
    if (!w) return w.error();
    return std::move(w->out);
}

Result<std::string> memberJsonText(std::string_view objectText, std::string_view key) {
    auto w = writeCompact(objectText);
    if (!w) return w.error();
    if (w->out.empty() || w->out.front() != '{') return Error("invalid JSON: not an object");
    // As in a parsed object: a repeated key keeps the place of its first appearance and the value
    // of its last; then findKey's rule picks among the keys.
    std::vector<const CompactWriter::Member*> distinct;
    for (const auto& m : w->members) {
        auto same = std::find_if(distinct.begin(), distinct.end(), [&](const auto* d) { return d->key == m.key; });
        if (same == distinct.end())
            distinct.push_back(&m);
        else
            *same = &m;
    }
    const CompactWriter::Member* found = nullptr;
    for (const auto* m : distinct)
        if (m->key == key) found = m;
    if (!found) {
        for (const auto* m : distinct)
            if (keyMatches(m->key, key)) found = m;
    }
    if (!found) return std::string();
    return w->out.substr(found->begin, found->end - found->begin);
}

Result<boost::json::value> parseJson(std::string_view text) {
    boost::json::basic_parser<ValueBuilder> p(readOptions());
    p.handler().st.reset();
    boost::system::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n != text.size()) ec = boost::json::error::extra_data;
    if (ec) return Error("invalid JSON: " + ec.message());
    return p.handler().st.release();
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = utf8SequenceLength(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace oskelo
