/*
 * Parses the first JSON value of a request body and pulls one string out of it, letting invalid
 * UTF-8 through the parser and repairing it only in the text returned.
 */
#include "dashboard/request_body.h"

#include <boost/json/parser.hpp>

#include "core/json_text.h"

namespace oskelo::dashboard {

namespace {

Result<boost::json::value> firstJsonValue(std::string_view body) {
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;  // repaired below, as the reply encoder does
    // Arrays and objects nested deeper than this make the body invalid.
    opt.max_depth = 64;
    boost::json::parser p({}, opt);
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);  // stops after the first whole value
    if (ec) return Error("invalid JSON body");
    return p.release();
}

}  // namespace

Result<std::string> readStringKey(std::string_view body, std::string_view key) {
    auto v = firstJsonValue(body);
    if (!v) return v.error();
    if (v->is_null()) return std::string();
    if (!v->is_object()) return Error("JSON body is not an object");
    const boost::json::value* k = findKey(v->get_object(), key);
    // A missing key counts as null, so the caller cannot tell either from an empty string.
    if (!k || k->is_null()) return std::string();
    if (!k->is_string()) return Error("JSON key is not a string");
    return toValidUtf8(std::string_view(k->get_string().data(), k->get_string().size()));
}

}  // namespace oskelo::dashboard
