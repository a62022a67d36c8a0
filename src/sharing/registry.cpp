#include "core/agent.h"
#include "sharing/shared_file.h"

namespace oskelo {

void Agent::registerFile(const std::string&) {}
void Agent::handleRegistered(const SignalMessage&) {}
void Agent::unregisterFile(const std::string&) {}
Status Agent::deleteFileByToken(const std::string&) { return Error("файл с таким токеном не найден"); }
std::vector<std::shared_ptr<SharedFile>> Agent::listFiles() const { return {}; }
void Agent::notifyFilesUpdated(const std::shared_ptr<SharedFile>&) {}
std::shared_ptr<SharedFile> Agent::findFileByToken(const std::string&) const { return nullptr; }
std::string sharedFileJson(SharedFile&) { return "{}"; }

}  // namespace oskelo
