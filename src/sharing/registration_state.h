// Where a path stands in the registry, for the monitor's decisions.
#pragma once

#include <chrono>
#include <string>

namespace oskelo {

class Agent;

// How long a file's size must stay unchanged before it is taken to be complete.
inline constexpr std::chrono::milliseconds kStabilityWait{600};

enum class RegistrationState {
    None,         // neither registered nor under registration
    UnderWay,     // in its stability wait, waiting for a place, or awaiting its answer
    Registered,   // has a record
};

RegistrationState registrationState(Agent& agent, const std::string& path);

// True when `path` names an entry directly inside `folder` (compared as cleaned texts).
bool liesInFolder(const std::string& path, const std::string& folder);

}  // namespace oskelo
