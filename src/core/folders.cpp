#include "core/agent.h"

namespace oskelo {

Agent::Dirs Agent::getDirs() const {
    std::shared_lock lk(dirMu);
    return {watchDir, downloadDir};
}
Status Agent::setWatchDir(const std::string&) { return Error("not implemented"); }
Status Agent::setDownloadDir(const std::string&) { return Error("not implemented"); }

}  // namespace oskelo
