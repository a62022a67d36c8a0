// Tray facility: takes over the main thread while the notification-area icon lives, and shows
// the icon, its tooltip and its menu. After `run` has called `ready`, every operation may be
// called from any thread; item changes show at once, also while the menu is open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace oskelo {

using TrayItemId = int;  // 1, 2, ... in the order the items were added

class Tray {
public:
    virtual ~Tray() = default;
    // False when this desktop has no tray; then start-up runs headless.
    virtual bool available() = 0;
    // Blocks until quit; `ready` runs on a task of its own once the icon exists, `onExit` once
    // when the icon goes (quit, or the end of the user's session).
    virtual void run(std::function<void()> ready, std::function<void()> onExit) = 0;
    // Ends the loop and removes the icon, so that `run` returns. Never waits for it.
    virtual void quit() = 0;

    // The icon from the bytes of an ICO file.
    virtual void setIcon(std::vector<std::uint8_t> ico) = 0;
    // The icon's tooltip; cut to fit where the desktop limits its length.
    virtual void setTooltip(const std::string& text) = 0;

    virtual TrayItemId addItem(const std::string& title, const std::string& tooltip) = 0;
    // An item with a check mark; a click does not change the mark by itself.
    virtual TrayItemId addCheckItem(const std::string& title, const std::string& tooltip,
                                    bool checked) = 0;
    virtual void addSeparator() = 0;
    virtual void setItemTitle(TrayItemId item, const std::string& title) = 0;
    virtual void setItemTooltip(TrayItemId item, const std::string& tooltip) = 0;
    virtual void setItemEnabled(TrayItemId item, bool enabled) = 0;
    virtual void setItemChecked(TrayItemId item, bool checked) = 0;
    virtual bool itemChecked(TrayItemId item) = 0;

    // Waits for a click on an enabled item. A click is delivered only while someone waits here,
    // otherwise it is dropped. Empty once the tray has quit.
    virtual std::optional<TrayItemId> waitClick() = 0;
};

}  // namespace oskelo
