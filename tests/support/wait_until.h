// Polling for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace oskelo::test {

// True as soon as pred() holds; false when it still does not once `timeout` has passed.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace oskelo::test
