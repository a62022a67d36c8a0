// JSON text: what parses is written back as valid JSON, in one stable compact form, with the
// same value; quoting any bytes gives a string literal that reads back as their repaired text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <boost/json/value.hpp>

#include "core/json_text.h"
#include "fuzz_check.h"

namespace {

using namespace oskelo;
using oskelo::fuzz::shown;

// What a writer's output may hold: valid UTF-8, no raw control character, no raw < > &.
void checkSafeText(const std::string& out, std::string_view input) {
    FUZZ_CHECK(toValidUtf8(out) == out, "invalid UTF-8 written for %s", shown(input).c_str());
    for (unsigned char c : out)
        FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte 0x%02x in %s", c, shown(out).c_str());
}

boost::json::value reread(const std::string& text) {
    auto v = parseJson(text);
    FUZZ_CHECK(v.ok(), "written text does not parse: %s", shown(text).c_str());
    return std::move(*v);
}

// Equal values, doubles within a few units of the last place: the library's number reading is
// not correctly rounded, so two spellings of one number may read a unit apart.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case boost::json::kind::double_: {
            const double x = a.get_double(), y = b.get_double();
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            if (std::isinf(x) || std::isinf(y)) return x == y;
            return std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
        }
        case boost::json::kind::array: {
            const auto &p = a.get_array(), &q = b.get_array();
            if (p.size() != q.size()) return false;
            for (std::size_t i = 0; i < p.size(); ++i)
                if (!sameValue(p[i], q[i])) return false;
            return true;
        }
        case boost::json::kind::object: {
            const auto &p = a.get_object(), &q = b.get_object();
            if (p.size() != q.size()) return false;
            for (const auto& kv : p) {
                const auto* other = q.if_contains(kv.key());
                if (!other || !sameValue(kv.value(), *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

// Keys that differ only in invalid bytes become one key once repaired, and which of their values
// survives is a matter of order: such values are not compared.
bool keysStayDistinct(const boost::json::value& v) {
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            if (!keysStayDistinct(e)) return false;
    } else if (v.is_object()) {
        std::set<std::string> repaired;
        for (const auto& kv : v.get_object()) {
            if (!repaired.insert(toValidUtf8(kv.key())).second || !keysStayDistinct(kv.value())) return false;
        }
    }
    return true;
}

std::string upperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = oskelo::fuzz::asText(data, size);

    const std::string quoted = jsonQuote(input);
    checkSafeText(quoted, input);
    auto back = parseJson(quoted);
    FUZZ_CHECK(back.ok() && back->is_string(), "quoted text does not read back: %s", shown(quoted).c_str());
    FUZZ_CHECK(std::string_view(back->get_string()) == toValidUtf8(input), "quoting changed %s", shown(input).c_str());

    auto value = parseJson(input);
    auto compact = compactJsonText(input);
    FUZZ_CHECK(value.ok() == compact.ok(), "parse and compact disagree on %s", shown(input).c_str());
    if (!value.ok()) return 0;

    const std::string written = toJsonText(*value);
    checkSafeText(written, input);
    checkSafeText(*compact, input);
    FUZZ_CHECK(!keysStayDistinct(*value) || sameValue(reread(*compact), reread(written)), "compact form changed the value of %s: %s", shown(input).c_str(),
               shown(*compact).c_str());

    // After one pass (which turns escapes of repaired bytes into the characters) the form is stable.
    auto again = compactJsonText(*compact);
    FUZZ_CHECK(again.ok(), "compact form does not parse: %s", shown(*compact).c_str());
    auto third = compactJsonText(*again);
    FUZZ_CHECK(third.ok() && *third == *again, "compact form not stable: %s", shown(*again).c_str());

    if (value->is_object()) {
        for (const auto& kv : value->get_object()) {
            const std::string key(kv.key());
            for (const std::string& k : {key, upperAscii(key)}) {
                const boost::json::value* found = findKey(value->get_object(), k);
                auto member = memberJsonText(input, k);
                FUZZ_CHECK(member.ok() && found, "member %s not found in %s", shown(k).c_str(), shown(input).c_str());
                FUZZ_CHECK(!keysStayDistinct(*found) || sameValue(reread(*member), reread(toJsonText(*found))), "member %s differs in %s",
                           shown(k).c_str(), shown(input).c_str());
            }
        }
    }
    return 0;
}
