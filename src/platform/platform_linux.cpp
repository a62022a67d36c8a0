/*
 * Hands out a Platform with every facility pointer null.
 */
#include "platform/platform.h"

namespace oskelo {

Platform makeHostPlatform() { return {}; }

}  // namespace oskelo
