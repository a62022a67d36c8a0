// The upload route: every file part of a multipart body is streamed into the watch folder.
#pragma once

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

#include "dashboard/dashboard_parts.h"

namespace oskelo::dashboard {

// Run on every request before it is routed: the upload reads its multipart body itself.
void keepMultipartBodyRaw(httplib::Request& req);

// `reader` is null when the request came without a body.
void handleUpload(const DashboardParts& parts, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);

}  // namespace oskelo::dashboard
