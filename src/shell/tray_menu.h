// The tray's menu and live status: builds the menu, keeps it and the icon's tooltip current from
// the agent's UI callbacks, and carries out the user's clicks one at a time.
// Thread-safe: the three callbacks may be called from any thread at once; each applies its
// changes as one step under the menu's lock, which is never held while calling out of the tray.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/tray.h"

namespace oskelo {

class Clipboard;
class Desktop;

// The few things of the agent that the menu reads.
class MenuAgent {
public:
    struct Folders {
        std::string watchDir;
        std::string downloadDir;
    };
    virtual ~MenuAgent() = default;
    virtual std::string dashboardAddress() const = 0;  // empty when the dashboard does not listen
    virtual std::string lastLink() const = 0;          // empty before the first link
    virtual Folders folders() const = 0;               // the current two folders
};

struct TrayMenuSettings {
    std::string baseURL;  // the service's web site
    std::string watchDir;
    std::string downloadDir;
};

class TrayMenu {
public:
    // Every reference must outlive the menu; the clipboard may be null.
    TrayMenu(Tray& tray, const MenuAgent& agent, Desktop& desktop, Clipboard* clipboard,
             TrayMenuSettings settings);

    // Icon, tooltip and the items in their order (reads the autostart setting, which may wait
    // for a program). Once, before anything else.
    void build();

    void onStatus(const std::string& text, bool online);
    // `newFileName` is given only for a file just registered, its link on the clipboard.
    void onFilesChange(int count, const std::optional<std::string>& newFileName);
    void onDirsChange(const std::string& watchDir, const std::string& downloadDir);

    // Waits for clicks and carries out each to its end; clicks meanwhile are dropped by the tray.
    // Returns after the exit item has made the tray quit, or when the tray has quit otherwise.
    void runLoop();
    // Carries out one click; false for the exit item.
    bool act(TrayItemId item);

    struct Items {
        TrayItemId status = 0, manage = 0, copyLink = 0, site = 0, watchFolder = 0,
                   downloadFolder = 0, autostart = 0, exit = 0;
    };
    const Items& items() const { return items_; }

private:
    Tray& tray_;
    const MenuAgent& agent_;
    Desktop& desktop_;
    Clipboard* clipboard_;
    const TrayMenuSettings settings_;
    Items items_;
    std::mutex mu_;  // the tray lock: one callback's or action's changes at a time
};

}  // namespace oskelo
