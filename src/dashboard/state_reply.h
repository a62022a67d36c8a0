// The state object of the dashboard: both folders, the shared files and the download jobs.
#pragma once

#include <string>

#include "dashboard/dashboard_parts.h"

namespace oskelo::dashboard {

// {"watch_dir":…,"download_dir":…,"files":[…],"downloads":[…]}, compact, no line feed.
std::string stateJson(const DashboardParts& parts);

}  // namespace oskelo::dashboard
