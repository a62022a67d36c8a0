// The state object of the dashboard: both folders, the shared files and the download jobs.
#pragma once

#include <string>

#include "dashboard/dashboard_parts.h"

namespace oskelo::dashboard {

// {"watch_dir":…,"download_dir":…,"files":[…],"downloads":[…],"online":…,"status_text":…}, compact,
// no line feed; "online" and "status_text" are the last status report (the tray's texts).
std::string stateJson(const DashboardParts& parts);

}  // namespace oskelo::dashboard
