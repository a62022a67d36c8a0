// Placeholder until the real facility lands.
#include "platform/host_facilities.h"

namespace oskelo {

std::shared_ptr<Desktop> makeHostDesktop(std::shared_ptr<ProcessRunner>) { return nullptr; }

}  // namespace oskelo
