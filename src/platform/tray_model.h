// The state behind a tray facility: icon, tooltip, menu items and the click hand-over to the
// menu loop. Facilities derive from it and show the state; every operation is thread-safe under
// the model's one lock, and `changed` is called after each change with no lock held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/tray.h"

namespace oskelo {

struct TrayItemState {
    bool separator = false;
    bool checkable = false;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool checked = false;
};

// What changed since the last `takeChanges`.
struct TrayChanges {
    bool icon = false;
    bool tooltip = false;
    bool layout = false;          // items were added
    std::set<TrayItemId> items;   // items whose title, tooltip, enabled state or mark changed
    bool any() const { return icon || tooltip || layout || !items.empty(); }
};

class ModelTray : public Tray {
public:
    void setIcon(std::vector<std::uint8_t> ico) override;
    void setTooltip(const std::string& text) override;
    TrayItemId addItem(const std::string& title, const std::string& tooltip) override;
    TrayItemId addCheckItem(const std::string& title, const std::string& tooltip, bool checked) override;
    void addSeparator() override;
    void setItemTitle(TrayItemId item, const std::string& title) override;
    void setItemTooltip(TrayItemId item, const std::string& tooltip) override;
    void setItemEnabled(TrayItemId item, bool enabled) override;
    void setItemChecked(TrayItemId item, bool checked) override;
    bool itemChecked(TrayItemId item) override;
    std::optional<TrayItemId> waitClick() override;

    // A click from the desktop: handed to a waiting menu loop, else dropped (false). Clicks on
    // separators, disabled or unknown items are dropped too.
    bool deliverClick(TrayItemId item);
    // From now on `waitClick` returns empty, and a waiting call returns at once.
    void endClicks();
    bool menuLoopWaiting() const;

    std::vector<TrayItemState> items() const;  // item n at index n - 1
    std::optional<TrayItemState> item(TrayItemId id) const;
    std::vector<std::uint8_t> icon() const;
    std::string tooltip() const;
    TrayChanges takeChanges();

protected:
    virtual void changed() {}

private:
    TrayItemId add(TrayItemState item);
    template <class F>
    void changeItem(TrayItemId id, F&& f);

    mutable std::mutex m_;
    std::condition_variable clickCv_;
    std::vector<std::uint8_t> icon_;
    std::string tooltip_;
    std::vector<TrayItemState> items_;
    TrayChanges changes_;
    int waiters_ = 0;
    std::optional<TrayItemId> click_;
    bool clicksEnded_ = false;
};

}  // namespace oskelo
