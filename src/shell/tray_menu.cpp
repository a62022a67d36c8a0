/*
 * Keeps a tray menu in step with the agent and turns clicks into actions. build must come first:
 * it fills items_, the ids by which the callbacks change items and act tells clicks apart.
 * Callbacks push titles, tooltips and enabled states under mu_, while runLoop takes one click at a
 * time and hands it to act. Calls to the desktop, clipboard and agent are made outside the lock,
 * so a slow one does not hold up a callback.
 */
#include "shell/tray_menu.h"

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "shell/tray_icon.h"
#include "shell/tray_texts.h"

namespace oskelo {

using namespace tray_text;

TrayMenu::TrayMenu(Tray& tray, const MenuAgent& agent, Desktop& desktop, Clipboard* clipboard,
                   TrayMenuSettings settings)
    : tray_(tray), agent_(agent), desktop_(desktop), clipboard_(clipboard), settings_(std::move(settings)) {}

void TrayMenu::build() {
    // Read before taking the lock: it runs the autostart query and waits for it.
    const bool autostart = desktop_.isAutostartEnabled();
    std::lock_guard lk(mu_);
    tray_.setIcon(generateTrayIcon());
    tray_.setTooltip(kIconTooltip);
    items_.status = tray_.addItem(kStatusTitle, kStatusTooltip);
    tray_.setItemEnabled(items_.status, false);
    tray_.addSeparator();
    items_.manage = tray_.addItem(std::string(kManageTitleStart) + "0)", kManageTooltip);
    items_.copyLink = tray_.addItem(kCopyLinkTitle, kCopyLinkTooltip);
    // No link exists yet; onFilesChange enables the item once the count is above zero.
    tray_.setItemEnabled(items_.copyLink, false);
    items_.site = tray_.addItem(kSiteTitle, kSiteTooltipStart + settings_.baseURL + kSiteTooltipEnd);
    tray_.addSeparator();
    items_.watchFolder = tray_.addItem(kWatchFolderTitle, settings_.watchDir);
    items_.downloadFolder = tray_.addItem(kDownloadFolderTitle, settings_.downloadDir);
    items_.autostart = tray_.addCheckItem(kAutostartTitle, kAutostartTooltip, autostart);
    tray_.addSeparator();
    items_.exit = tray_.addItem(kExitTitle, kExitTooltip);
}

void TrayMenu::onStatus(const std::string& text, bool online) {
    std::lock_guard lk(mu_);
    tray_.setItemTitle(items_.status, text);
    tray_.setItemEnabled(items_.status, online);
}

void TrayMenu::onFilesChange(int count, const std::optional<std::string>& newFileName) {
    std::lock_guard lk(mu_);
    tray_.setItemTitle(items_.manage, kManageTitleStart + std::to_string(count) + ")");
    tray_.setItemEnabled(items_.copyLink, count > 0);
    // With files left and no new name the tooltip stays as it was, so going from three files to
    // two changes just the count in the title.
    if (newFileName) {
        tray_.setTooltip(kNewFileTooltipStart + *newFileName + kNewFileTooltipEnd);
    } else if (count == 0) {
        tray_.setTooltip(kNoFilesTooltip);
    }
}

void TrayMenu::onDirsChange(const std::string& watchDir, const std::string& downloadDir) {
    std::lock_guard lk(mu_);
    tray_.setItemTooltip(items_.watchFolder, watchDir);
    tray_.setItemTooltip(items_.downloadFolder, downloadDir);
}

bool TrayMenu::act(TrayItemId item) {
    if (item == items_.status || item == items_.manage) {
        // Written once before the tray starts and never changed: read without a lock.
        const std::string url = agent_.dashboardAddress();
        // An empty address means the dashboard does not listen, and the click then does nothing.
        if (!url.empty()) desktop_.openURL(url);
    } else if (item == items_.copyLink) {
        const std::string link = agent_.lastLink();
        if (!link.empty() && clipboard_) (void)clipboard_->writeText(link);
    } else if (item == items_.site) {
        desktop_.openURL(settings_.baseURL);
    } else if (item == items_.watchFolder) {
        // Asked of the agent at the click, since settings_ keeps the folders given at construction
        // and they may have changed since.
        desktop_.openDirectory(agent_.folders().watchDir);
    } else if (item == items_.downloadFolder) {
        desktop_.openDirectory(agent_.folders().downloadDir);
    } else if (item == items_.autostart) {
        // The mark follows only the agent's own successful changes.
        const bool ticked = tray_.itemChecked(items_.autostart);
        if (desktop_.setAutostart(!ticked)) {
            std::lock_guard lk(mu_);
            tray_.setItemChecked(items_.autostart, !ticked);
        }
    } else if (item == items_.exit) {
        tray_.quit();
        return false;
    }
    return true;
}

void TrayMenu::runLoop() {
    // An empty result means the tray has quit; act returns false after the exit item. Either ends
    // the loop.
    while (auto item = tray_.waitClick()) {
        if (!act(*item)) return;
    }
}

}  // namespace oskelo
