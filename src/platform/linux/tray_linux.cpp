// Linux has no notification-area facility here yet: start-up runs without a tray.
#include "platform/headless_tray.h"
#include "platform/host_facilities.h"

namespace oskelo {

std::shared_ptr<Tray> makeHostTray() { return makeHeadlessTray(); }

}  // namespace oskelo
