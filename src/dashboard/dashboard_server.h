// The dashboard's HTTP server on 127.0.0.1: the page and its API routes.
#pragma once

#include <memory>
#include <string>

#include "dashboard/dashboard_parts.h"

namespace oskelo::dashboard {

// Requests are served on the server's own bounded pool; start is called once. The destructor
// stops the server and waits for its thread.
class DashboardServer {
public:
    explicit DashboardServer(DashboardParts parts);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Binds a free port and starts serving: "http://127.0.0.1:PORT", or "" when it cannot listen.
    std::string start();

private:
    struct Server;
    DashboardParts parts_;
    std::unique_ptr<Server> server_;
};

}  // namespace oskelo::dashboard
