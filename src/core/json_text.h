// The JSON writing conventions shared by the wire messages and the dashboard replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"

namespace oskelo {

// Compact serialisation of v with <, >, & escaped as \u003c, \u003e, \u0026, U+2028/U+2029 as
// \u2028/\u2029 and invalid UTF-8 replaced by U+FFFD. No trailing line feed. A double that is
// not finite (what a parsed number beyond the double range becomes) is written as 1e999 or -1e999
// for an infinity and null for NaN, so the text is always valid JSON.
std::string toJsonText(const boost::json::value& v);

// One JSON text rewritten compactly under the rules of toJsonText, every number kept exactly as
// it was written (1e400 stays 1e400). Fails on text that parseJson refuses.
Result<std::string> compactJsonText(std::string_view text);

// The compactJsonText form of the value of `key` in the JSON object `objectText`, the member that
// findKey picks in the parsed object; "" when the key is absent. Fails when the text is not a
// JSON object.
Result<std::string> memberJsonText(std::string_view objectText, std::string_view key);

// A JSON string literal (with quotes) under the same escaping rules.
std::string jsonQuote(std::string_view s);

// Appends the literal that jsonQuote(s) returns, for writers that build a reply in one buffer.
void appendJsonString(std::string& out, std::string_view s);

// Appends v as a JSON number, the digits that toJsonText writes for it.
void appendJsonInt(std::string& out, std::int64_t v);

// Case-insensitive lookup used when reading objects: exact key first, then any letter case.
const boost::json::value* findKey(const boost::json::object& o, std::string_view key);

// True when two keys are equal without regard to ASCII letter case.
bool keyMatches(std::string_view candidate, std::string_view key);

// Parses one JSON text. Invalid UTF-8 inside strings is accepted (toValidUtf8 repairs it). A
// number beyond the double range reads as an infinity; a zero with a huge exponent (0e844) as 0.
Result<boost::json::value> parseJson(std::string_view text);

// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace oskelo
