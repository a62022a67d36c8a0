#include "core/agent.h"

namespace oskelo {

Status Agent::sendSignal(const SignalMessage&) { return Error("нет соединения"); }
Error Agent::run() { return Error("not implemented"); }
void Agent::runReconnectLoop() {}

}  // namespace oskelo
