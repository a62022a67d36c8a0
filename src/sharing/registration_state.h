// Where a path stands in the registry, for the monitor's decisions.
#pragma once

#include <string>

namespace oskelo {

enum class RegistrationState {
    None,         // neither registered nor under registration
    UnderWay,     // in its stability wait, waiting for a place, or awaiting its answer
    Registered,   // has a record
};

// True when `path` names an entry directly inside `folder` (compared as cleaned texts).
bool liesInFolder(const std::string& path, const std::string& folder);

}  // namespace oskelo
