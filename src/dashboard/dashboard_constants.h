// Sizes and timings of the dashboard's HTTP server.
#pragma once

#include <chrono>
#include <cstddef>

#include "dashboard/bounded_http_server.h"

namespace oskelo::dashboard {

// What one connection may hold. Each connection (an idle keep-alive one, a request on its way,
// a folder picker that is open) holds one of the server's threads while it lasts.
inline ServerLimits dashboardLimits() {
    ServerLimits l;
    l.stream.head = std::chrono::seconds(10);       // a page's request head comes in one piece
    l.stream.bodyIdle = std::chrono::seconds(60);   // an upload from a slow disk or network
    l.stream.writeIdle = std::chrono::seconds(60);  // a reply the browser does not read
    l.stream.maxHeadBytes = 64 * 1024;
    l.keepAliveIdle = std::chrono::seconds(5);
    l.keepAliveRequests = 1000;
    l.maxConnections = 256;  // well below the descriptors a process gets by default
    return l;
}

// The JSON bodies are a few dozen bytes; only the upload streams without a limit.
inline constexpr std::size_t kJsonBodyLimit = 1024 * 1024;

}  // namespace oskelo::dashboard
