#include "core/agent.h"

namespace oskelo {

std::string Agent::startLocalDashboard() { return {}; }

}  // namespace oskelo
