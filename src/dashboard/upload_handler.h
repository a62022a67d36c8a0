// The upload route: every file part of a multipart body is streamed into the watch folder.
#pragma once

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace oskelo {
class Agent;
}

namespace oskelo::dashboard {

// `reader` is null when the request came without a body.
void handleUpload(Agent& agent, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);

}  // namespace oskelo::dashboard
