// Sizes and timings of the dashboard's HTTP server.
#pragma once

#include <chrono>
#include <cstddef>

namespace oskelo::dashboard {

// Requests served at the same time; each keep-alive connection holds one while it lasts, and a
// folder picker holds one until it closes.
inline constexpr int kServerThreads = 32;
inline constexpr std::size_t kKeepAliveRequests = 1000;
// A request in progress (an upload from a slow source, a reply the browser reads slowly) is not
// cut off; idle connections still close after the server's keep-alive wait.
inline constexpr std::chrono::hours kTransferTimeout{1};

}  // namespace oskelo::dashboard
