/*
 * Turns an ICE connection state into fixed lower-case text. The switch has no default, so a value
 * outside its cases falls through to "unknown".
 */
#include "platform/webrtc.h"

namespace oskelo::rtc {

const char* iceStateName(IceState s) {
    switch (s) {
        case IceState::New: return "new";
        case IceState::Checking: return "checking";
        case IceState::Connected: return "connected";
        case IceState::Completed: return "completed";
        case IceState::Disconnected: return "disconnected";
        case IceState::Failed: return "failed";
        case IceState::Closed: return "closed";
    }
    return "unknown";
}

}  // namespace oskelo::rtc
