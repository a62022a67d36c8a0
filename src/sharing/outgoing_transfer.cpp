/*
 * Gives the agent's handlers for peers, answers and candidates, and its file streaming, empty
 * bodies: calls have no effect.
 */
#include "core/agent.h"

namespace oskelo {

void Agent::handlePeerJoined(const std::string&) {}
void Agent::handleAnswer(const SignalMessage&) {}
void Agent::handleRemoteCandidate(const SignalMessage&) {}
void Agent::streamFile(std::shared_ptr<SharedFile>, std::shared_ptr<rtc::PeerConnection>,
                       std::shared_ptr<rtc::DataChannel>) {}

}  // namespace oskelo
