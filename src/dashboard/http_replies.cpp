/*
 * Fills in httplib replies with a status, a body closed by a line feed and the matching content
 * type; errorObject builds JSON text that sendJson can carry.
 */
#include "dashboard/http_replies.h"

#include <httplib.h>

#include "core/json_text.h"

namespace oskelo::dashboard {

void sendError(httplib::Response& res, int status, std::string_view message) {
    // A length set for an earlier body would not match the text stored here.
    res.headers.erase("Content-Length");
    res.status = status;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.body.assign(message);
    res.body += '\n';
    res.set_header("Content-Type", std::string(kTextContentType));
}

void sendJson(httplib::Response& res, int status, std::string json) {
    res.status = status;
    json += '\n';
    res.body = std::move(json);
    res.set_header("Content-Type", std::string(kJsonContentType));
}

std::string errorObject(std::string_view text) { return "{\"error\":" + jsonQuote(text) + "}"; }

}  // namespace oskelo::dashboard
