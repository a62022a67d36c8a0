#include "core/json_text.h"

#include <boost/json/serialize.hpp>

namespace oskelo {

std::string toJsonText(const boost::json::value& v) { return boost::json::serialize(v); }
std::string jsonQuote(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }
const boost::json::value* findKey(const boost::json::object& o, std::string_view key) {
    return o.if_contains(key);
}

}  // namespace oskelo
