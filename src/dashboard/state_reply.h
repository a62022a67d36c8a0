// The state object of the dashboard: both folders, the shared files and the download jobs.
#pragma once

#include <string>

namespace oskelo {
class Agent;
}

namespace oskelo::dashboard {

// {"watch_dir":…,"download_dir":…,"files":[…],"downloads":[…]}, compact, no line feed.
std::string stateJson(Agent& agent);

}  // namespace oskelo::dashboard
