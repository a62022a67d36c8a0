// The components the dashboard serves, handed to every route.
#pragma once

#include <memory>

namespace oskelo {

class Desktop;
class Downloads;
class Folders;
class Registry;
class UiHooks;

namespace dashboard {

// The components outlive the server that uses them; each is thread-safe on its own.
struct DashboardParts {
    Folders& folders;
    Registry& registry;
    Downloads& downloads;
    std::shared_ptr<Desktop> desktop;  // may be null: folder routes then do nothing
    const UiHooks& ui;                 // the last status report
};

}  // namespace dashboard
}  // namespace oskelo
