/*
 * Holds the tray's state under one mutex and passes clicks to the menu loop through a single slot.
 * Setters store the new value and note it in the change record, then call changed() after
 * unlocking, so an override can call takeChanges or the getters without deadlock. In the other
 * direction deliverClick fills the slot and waitClick empties it, until endClicks stops both for
 * good. Items are only appended, so an id stays valid once given.
 */
#include "platform/tray_model.h"

#include <utility>

namespace oskelo {

void ModelTray::setIcon(std::vector<std::uint8_t> ico) {
    {
        // Unlike the other setters, this one does not compare: setting the same icon again counts
        // as a change.
        std::lock_guard lk(m_);
        icon_ = std::move(ico);
        changes_.icon = true;
    }
    changed();
}

void ModelTray::setTooltip(const std::string& text) {
    {
        std::lock_guard lk(m_);
        // An unchanged text leaves before changed(), which spares a needless update.
        if (tooltip_ == text) return;
        tooltip_ = text;
        changes_.tooltip = true;
    }
    changed();
}

TrayItemId ModelTray::add(TrayItemState item) {
    TrayItemId id;
    {
        std::lock_guard lk(m_);
        items_.push_back(std::move(item));
        // The size after appending is the id, so the first item gets 1; separators use up an id
        // too.
        id = static_cast<TrayItemId>(items_.size());
        changes_.layout = true;
    }
    changed();
    return id;
}

TrayItemId ModelTray::addItem(const std::string& title, const std::string& tooltip) {
    TrayItemState s;
    s.title = title;
    s.tooltip = tooltip;
    return add(std::move(s));
}

TrayItemId ModelTray::addCheckItem(const std::string& title, const std::string& tooltip, bool checked) {
    TrayItemState s;
    s.checkable = true;
    s.title = title;
    s.tooltip = tooltip;
    s.checked = checked;
    return add(std::move(s));
}

void ModelTray::addSeparator() {
    TrayItemState s;
    s.separator = true;
    add(std::move(s));
}

// Runs f on the item under the lock and reports a change only if f returns true; an unknown id is
// ignored. f must not call back into the model, since the mutex is not recursive.
template <class F>
void ModelTray::changeItem(TrayItemId id, F&& f) {
    {
        std::lock_guard lk(m_);
        if (id < 1 || id > static_cast<TrayItemId>(items_.size())) return;
        if (!f(items_[id - 1])) return;
        changes_.items.insert(id);
    }
    changed();
}

void ModelTray::setItemTitle(TrayItemId id, const std::string& title) {
    // The assignment runs only if the titles differ, and the comma then makes the result true. The
    // three setters below work the same way.
    changeItem(id, [&](TrayItemState& s) { return s.title != title && (s.title = title, true); });
}

void ModelTray::setItemTooltip(TrayItemId id, const std::string& tooltip) {
    changeItem(id, [&](TrayItemState& s) { return s.tooltip != tooltip && (s.tooltip = tooltip, true); });
}

void ModelTray::setItemEnabled(TrayItemId id, bool enabled) {
    changeItem(id, [&](TrayItemState& s) { return s.enabled != enabled && (s.enabled = enabled, true); });
}

void ModelTray::setItemChecked(TrayItemId id, bool checked) {
    changeItem(id, [&](TrayItemState& s) { return s.checked != checked && (s.checked = checked, true); });
}

bool ModelTray::itemChecked(TrayItemId id) {
    std::lock_guard lk(m_);
    if (id < 1 || id > static_cast<TrayItemId>(items_.size())) return false;
    return items_[id - 1].checked;
}

std::optional<TrayItemId> ModelTray::waitClick() {
    std::unique_lock lk(m_);
    if (clicksEnded_) return std::nullopt;
    // Counted before the wait releases the lock, because deliverClick refuses clicks while the
    // count is zero.
    ++waiters_;
    clickCv_.wait(lk, [&] { return click_.has_value() || clicksEnded_; });
    --waiters_;
    // The end wins over a click still in the slot, which is then never returned.
    if (clicksEnded_) return std::nullopt;
    auto c = click_;
    // Until the slot is emptied, deliverClick turns further clicks away.
    click_.reset();
    return c;
}

bool ModelTray::deliverClick(TrayItemId id) {
    {
        std::lock_guard lk(m_);
        if (id < 1 || id > static_cast<TrayItemId>(items_.size())) return false;
        const TrayItemState& s = items_[id - 1];
        if (s.separator || !s.enabled) return false;
        // Only a waiting loop takes a click, and only one until it has taken it.
        if (waiters_ == 0 || click_ || clicksEnded_) return false;
        click_ = id;
    }
    // One click serves one waiter, so waking one is enough.
    clickCv_.notify_one();
    return true;
}

void ModelTray::endClicks() {
    {
        std::lock_guard lk(m_);
        clicksEnded_ = true;
    }
    // Every waiter has to return, so all are woken.
    clickCv_.notify_all();
}

// Applies deliverClick's own test for a waiting loop, but the answer may be outdated once the lock
// is released.
bool ModelTray::menuLoopWaiting() const {
    std::lock_guard lk(m_);
    return waiters_ > 0 && !click_ && !clicksEnded_;
}

// Returns a copy, so the caller can read it while other threads go on changing items.
std::vector<TrayItemState> ModelTray::items() const {
    std::lock_guard lk(m_);
    return items_;
}

std::optional<TrayItemState> ModelTray::item(TrayItemId id) const {
    std::lock_guard lk(m_);
    if (id < 1 || id > static_cast<TrayItemId>(items_.size())) return std::nullopt;
    return items_[id - 1];
}

std::vector<std::uint8_t> ModelTray::icon() const {
    std::lock_guard lk(m_);
    return icon_;
}

std::string ModelTray::tooltip() const {
    std::lock_guard lk(m_);
    return tooltip_;
}

TrayChanges ModelTray::takeChanges() {
    std::lock_guard lk(m_);
    // Reading and clearing in one locked step means a change made meanwhile lands in this batch or
    // the next, and none is lost.
    return std::exchange(changes_, TrayChanges{});
}

}  // namespace oskelo
