/*
 * Gives the agent's folder scan and watcher task empty bodies; calls return at once.
 */
#include "core/agent.h"

namespace oskelo {

void Agent::scanDir(const std::string&) {}
void Agent::watcherTask(FolderWatcher&, std::string, OneShotPtr) {}

}  // namespace oskelo
