// The GVariant forms of the tray's menu items and icon as com.canonical.dbusmenu and the status
// notifier item carry them. Pure functions, thread-safe; every result is a floating reference.
#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>

#include "platform/linux/icon_pixmaps.h"
#include "platform/tray_model.h"

namespace oskelo {

// Menu labels mark mnemonics with "_": a literal one is doubled.
std::string menuLabel(const std::string& title);

// The strings of an "as" value.
std::vector<std::string> stringList(GVariant* as);

// The a{sv} of one item: "type" for a separator; else "label", "enabled", "visible", the tooltip
// as "accessible-desc", and for a check item "toggle-type" and "toggle-state". Limited to
// `names` when that is not empty.
GVariant* itemProperties(const TrayItemState& item, const std::vector<std::string>& names);
// The a{sv} of the menu's root.
GVariant* rootProperties(const std::vector<std::string>& names);

// The a(iiay) of IconPixmap.
GVariant* pixmapArray(const std::vector<ArgbPixmap>& pixmaps);

}  // namespace oskelo
