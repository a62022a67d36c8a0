// The agent: its settings, the facilities it was handed, its tasks and the components that hold
// the program's state (folders, UI hooks, signal link, session, registry, monitor, transfers,
// downloads, dashboard). agent.cpp is the one place that ties the components together.
#pragma once

#include <memory>
#include <string>

#include "base/bounded_tasks.h"
#include "core/folders.h"
#include "core/session.h"
#include "core/signal_link.h"
#include "core/task_runner.h"
#include "core/ui_hooks.h"
#include "dashboard/dashboard_parts.h"
#include "platform/platform.h"
#include "receiving/download_worker.h"
#include "receiving/downloads.h"
#include "sharing/folder_monitor.h"
#include "sharing/outgoing_transfers.h"
#include "sharing/registry.h"

namespace oskelo {

namespace dashboard {
class DashboardServer;
}

struct AgentSettings {
    std::string wsURL;
    std::string baseURL;
    std::string configPath;
    std::string watchDir;
    std::string downloadDir;
    DownloadWaits downloadWaits{};  // the defaults, except in tests
};

// The accessors are thread-safe (each component is, on its own); the agent has no lock of its
// own. Destruction cancels the downloads, waits for every tracked task, then stops the pool: a
// session run by a caller's thread must have ended first.
class Agent {
public:
    Agent(AgentSettings settings, Platform platform);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const std::string& wsURL() const { return wsURL_; }
    const std::string& baseURL() const { return baseURL_; }
    const Platform& platform() const { return platform_; }
    TaskRunner& tasks() { return tasks_; }

    Folders& folders() { return folders_; }
    UiHooks& ui() { return ui_; }
    SignalLink& link() { return link_; }
    Session& session() { return session_; }
    Registry& registry() { return registry_; }
    FolderMonitor& monitor() { return monitor_; }
    OutgoingTransfers& transfers() { return transfers_; }
    Downloads& downloads() { return downloads_; }

    // Starts the dashboard once, before the tray: "http://127.0.0.1:PORT", or "" when it cannot
    // listen; the same text as localUIURL afterwards.
    std::string startLocalDashboard();
    const std::string& localUIURL() const { return localUIURL_; }
    // What the dashboard serves.
    dashboard::DashboardParts dashboardParts() { return {folders_, registry_, downloads_, platform_.desktop, ui_}; }

private:
    const std::string wsURL_;
    const std::string baseURL_;
    std::string localUIURL_;  // written once, before the tray starts
    const Platform platform_;
    TaskRunner tasks_;

    UiHooks ui_;
    Folders folders_;
    SignalLink link_;
    Registry registry_;
    FolderMonitor monitor_;
    OutgoingTransfers transfers_;
    Session session_;
    DownloadWorkerContext workerContext_;
    BoundedTasks downloadWorkers_;  // the download workers' tasks
    Downloads downloads_;
    // Last, so that it stops serving before the components it serves go.
    std::unique_ptr<dashboard::DashboardServer> dashboard_;
};

}  // namespace oskelo
