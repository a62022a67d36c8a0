/*
 * Joins the agent to its tray menu. Agent state reaches the menu in two ways: pushed through the
 * installed callbacks, and pulled through AgentMenuView when a click needs it. The callbacks and
 * the menu task share one TrayShell by shared_ptr, so it lives while one of them remains. The
 * agent is held by reference and must outlive them.
 */
#include "shell/tray_ready.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "core/agent.h"
#include "sharing/shared_file.h"
#include "shell/tray_menu.h"

namespace oskelo {

namespace {

// What the menu reads of the agent.
class AgentMenuView : public MenuAgent {
public:
    explicit AgentMenuView(Agent& agent) : agent_(agent) {}
    std::string dashboardAddress() const override { return agent_.localUIURL(); }
    std::string lastLink() const override { return agent_.registry().lastLink(); }
    Folders folders() const override {
        auto d = agent_.folders().getDirs();
        return {d.watchDir, d.downloadDir};
    }

private:
    Agent& agent_;
};

// view stands before menu because members are constructed in declaration order and menu keeps a
// reference to view.
struct TrayShell {
    TrayShell(Agent& agent, TrayMenuSettings settings)
        : view(agent),
          menu(*agent.platform().tray, view, *agent.platform().desktop, agent.platform().clipboard.get(),
               std::move(settings)) {}
    AgentMenuView view;
    TrayMenu menu;
};

// A task the system has no thread for is told on standard error; the tray stays up.
void startOrSay(Agent& agent, std::function<void()> task) {
    if (auto started = agent.tasks().start(std::move(task)); !started)
        std::fputs(("oskelo-agent: " + started.error().text + "\n").c_str(), stderr);
}

}  // namespace

void startTrayMenu(Agent& agent, const std::string& baseURL, const std::string& watchDir,
                   const std::string& downloadDir) {
    // Without a tray or a desktop there is no menu, but the reconnect loop still has to run.
    if (!agent.platform().tray || !agent.platform().desktop) {
        startOrSay(agent, [&agent] { agent.session().runReconnectLoop(); });
        return;
    }
    auto shell = std::make_shared<TrayShell>(agent, TrayMenuSettings{baseURL, watchDir, downloadDir});
    // Comes before install, so that the first callback finds the item ids filled in.
    shell->menu.build();

    UiCallbacks callbacks;
    callbacks.status = [shell](const std::string& text, bool online) { shell->menu.onStatus(text, online); };
    callbacks.dirs = [shell](const std::string& watch, const std::string& download) {
        shell->menu.onDirsChange(watch, download);
    };
    callbacks.files = [shell](int count, const std::shared_ptr<SharedFile>& file) {
        shell->menu.onFilesChange(count, file ? std::optional<std::string>(file->Name) : std::nullopt);
    };
    agent.ui().install(std::move(callbacks));

    // Started after install, so that the callbacks are in place before the first connection
    // attempt.
    startOrSay(agent, [&agent] { agent.session().runReconnectLoop(); });
    startOrSay(agent, [shell] { shell->menu.runLoop(); });
}

}  // namespace oskelo
