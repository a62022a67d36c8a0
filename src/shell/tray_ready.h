// The tray's ready hook: builds the menu, installs the agent's three UI callbacks (status,
// folders, files) and starts the reconnect loop and the menu loop, each on a task of its own.
#pragma once

#include <string>

namespace oskelo {

class Agent;

// Called once, on a task of its own, when the tray's icon exists. The menu lives as long as the
// process.
void startTrayMenu(Agent& agent, const std::string& baseURL, const std::string& watchDir,
                   const std::string& downloadDir);

}  // namespace oskelo
