#include "dashboard/http_replies.h"

#include <httplib.h>

#include "core/json_text.h"

namespace oskelo::dashboard {

void sendError(httplib::Response& res, int status, std::string_view message) {
    res.headers.erase("Content-Length");
    res.status = status;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.body.assign(message);
    res.body += '\n';
    res.set_header("Content-Type", std::string(kTextContentType));
}

void sendJson(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.body.reserve(json.size() + 1);
    res.body.assign(json);
    res.body += '\n';
    res.set_header("Content-Type", std::string(kJsonContentType));
}

std::string errorObject(std::string_view text) { return "{\"error\":" + jsonQuote(text) + "}"; }

}  // namespace oskelo::dashboard
