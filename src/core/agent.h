// The one central record of the program: settings, folders, the main signaling connection,
// the shared-file registry, the downloads table and the UI callbacks, with their locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/one_shot.h"
#include "base/result.h"
#include "core/folders.h"
#include "core/session.h"
#include "core/signal_link.h"
#include "core/signal_message.h"
#include "core/ui_hooks.h"
#include "core/task_runner.h"
#include "dashboard/dashboard_parts.h"
#include "platform/platform.h"
#include "receiving/download_worker.h"
#include "receiving/downloads.h"
#include "sharing/folder_monitor.h"
#include "sharing/outgoing_transfers.h"
#include "sharing/registry.h"

namespace oskelo {

class WebSocketClient;
class WebSocketConnection;
class FolderWatcher;
class FolderWatcherFactory;
class Clipboard;
class Desktop;
class ProcessRunner;
namespace rtc {
class WebRtc;
class PeerConnection;
class DataChannel;
}  // namespace rtc

struct SharedFile;   // sharing/shared_file.h
namespace dashboard {
class DashboardServer;
}

struct AgentSettings {
    std::string wsURL;
    std::string baseURL;
    std::string configPath;
    std::string watchDir;
    std::string downloadDir;
};


class Agent {
public:
    Agent(AgentSettings settings, Platform platform);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // --- fixed after start-up ---
    const std::string wsURL;
    const std::string baseURL;
    std::string localUIURL;  // written once, before the tray starts
    Platform platform;
    TaskRunner tasks;

    // --- the two folders ---
    Folders& folders() { return folders_; }

    // --- main signaling connection and session ---
    SignalLink& link() { return link_; }
    Session& session() { return session_; }

    // --- shared-file registry ---
    Registry& registry() { return registry_; }

    // --- watch-folder monitor and outgoing transfers ---
    FolderMonitor& monitor() { return monitor_; }
    OutgoingTransfers& transfers() { return transfers_; }

    // --- download jobs and their workers ---
    Downloads& downloads() { return downloads_; }

    // --- dashboard ---
    std::string startLocalDashboard();  // "http://127.0.0.1:PORT", or "" when it cannot listen
    // What the dashboard serves.
    dashboard::DashboardParts dashboardParts() { return {folders_, registry_, downloads_, platform.desktop}; }

    // --- UI callbacks ---
    UiHooks& ui() { return ui_; }

    // --- state, with the locks that guard it ---


private:
    UiHooks ui_;
    Folders folders_;
    SignalLink link_;
    Registry registry_;
    FolderMonitor monitor_;
    OutgoingTransfers transfers_;
    Session session_;
    DownloadWorkerContext workerContext_;
    Downloads downloads_;
    // Last, so that it stops serving before the components it serves go.
    std::unique_ptr<dashboard::DashboardServer> dashboard_;
};

}  // namespace oskelo
