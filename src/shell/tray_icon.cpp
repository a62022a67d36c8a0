/*
 * Asks for a single size, so the directory has one entry.
 */
#include "shell/tray_icon.h"

#include "shell/ico_file.h"

namespace oskelo {

std::vector<std::uint8_t> generateTrayIcon() { return iconFileAtSizes({16}); }

}  // namespace oskelo
