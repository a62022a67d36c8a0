// Placeholder until the real facility lands.
#include "platform/host_facilities.h"

namespace oskelo {

std::shared_ptr<WebSocketClient> makeBeastWebSocketClient() { return nullptr; }

}  // namespace oskelo
