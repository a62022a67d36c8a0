// The last status the agent reported (the tray's status texts), kept for the dashboard.
// Thread-safe: its own lock, held only to copy the two fields; never held with another lock.
#pragma once

#include <mutex>
#include <string>

#include "core/session_constants.h"

namespace oskelo {

class LastStatus {
public:
    struct Value {
        std::string text = kStatusConnecting;
        bool online = false;
    };
    void set(const std::string& text, bool online) {
        std::lock_guard lk(m_);
        v_.text = text;
        v_.online = online;
    }
    Value get() const {
        std::lock_guard lk(m_);
        return v_;
    }

private:
    mutable std::mutex m_;
    Value v_;
};

}  // namespace oskelo
