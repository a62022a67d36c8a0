// Tray facility: takes over the main thread while the notification-area icon lives.
#pragma once

#include <functional>

namespace oskelo {

class Tray {
public:
    virtual ~Tray() = default;
    // False when this desktop has no tray (no display); then start-up runs headless.
    virtual bool available() = 0;
    // Blocks until quit; `ready` runs once the icon exists, `onExit` when it goes.
    virtual void run(std::function<void()> ready, std::function<void()> onExit) = 0;
    virtual void quit() = 0;
};

}  // namespace oskelo
