// A tray for desktops without a notification-area facility: it reports itself unavailable, so
// start-up runs without it, and `run` only blocks until `quit`.
#pragma once

#include <memory>

#include "platform/tray.h"

namespace oskelo {

std::shared_ptr<Tray> makeHeadlessTray();

}  // namespace oskelo
