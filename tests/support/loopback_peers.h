// Included by the tests whose peers, or whose agent processes' peers, use loopback from the first
// test on: allowLoopbackPeers() runs as the program starts.
#pragma once

#include "support/test_support.h"

namespace oskelo::test {

inline const bool kLoopbackPeersAllowed = (allowLoopbackPeers(), true);

}  // namespace oskelo::test
