// A read loop's dispatch table: message type -> step. Filled before the loop starts, then only
// read, so it needs no lock; a type without a step is ignored by the loop.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/signal_message.h"

namespace oskelo {

// R is what a step tells its loop (void, or e.g. whether to read on).
template <class R = void>
class SignalDispatch {
public:
    using Step = std::function<R(const SignalMessage&)>;

    // Sets the step of `type`, replacing an earlier one.
    void on(std::string type, Step step) {
        for (auto& [t, s] : steps_) {
            if (t == type) {
                s = std::move(step);
                return;
            }
        }
        steps_.emplace_back(std::move(type), std::move(step));
    }
    // The step of `type`, or null. A handful of types: a short list beats a hash.
    const Step* find(const std::string& type) const {
        for (const auto& [t, s] : steps_)
            if (t == type) return &s;
        return nullptr;
    }

private:
    std::vector<std::pair<std::string, Step>> steps_;
};

}  // namespace oskelo
