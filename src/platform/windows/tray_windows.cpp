// The notification-area icon is not built for Windows yet: start-up runs without a tray, as on
// Linux. Built only for Windows.
#include "platform/headless_tray.h"
#include "platform/host_facilities.h"

namespace oskelo {

std::shared_ptr<Tray> makeHostTray() { return makeHeadlessTray(); }

}  // namespace oskelo
