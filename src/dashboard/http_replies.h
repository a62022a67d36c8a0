// The reply forms of the dashboard: plain-text errors and compact JSON, each ending in a line feed.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace oskelo::dashboard {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

inline constexpr std::string_view kMethodNotAllowed = "Method not allowed";
inline constexpr std::string_view kBadRequest = "Bad request";
inline constexpr std::string_view kBadMultipart = "Bad multipart request";
inline constexpr std::string_view kMissingToken = "Missing token";
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kHeadersTooLarge = "Request header fields too large";
inline constexpr std::string_view kBodyTooLarge = "Request body too large";
inline constexpr std::string_view kRequestTimeout = "Request timeout";
inline constexpr std::string_view kTooManyConnections = "Too many connections";

// Plain-text error: the message and a line feed, never sniffed as markup.
void sendError(httplib::Response& res, int status, std::string_view message);

// `json` is one compact JSON value; a line feed is appended.
void sendJson(httplib::Response& res, int status, std::string json);

// {"error": text}
std::string errorObject(std::string_view text);

}  // namespace oskelo::dashboard
