// Constructors of the host's real facilities, each defined beside its implementation.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace oskelo {

std::shared_ptr<WebSocketClient> makeBeastWebSocketClient();       // websocket_beast.cpp
std::shared_ptr<rtc::WebRtc> makeLibWebRtc();                       // webrtc_libdatachannel.cpp
std::shared_ptr<FolderWatcherFactory> makeHostFolderWatchers();     // linux/inotify_watcher.cpp
std::shared_ptr<Clipboard> makeHostClipboard();                     // linux/clipboard_linux.cpp
std::shared_ptr<ProcessRunner> makeHostProcessRunner();             // linux/process_runner_posix.cpp
std::shared_ptr<Desktop> makeHostDesktop(std::shared_ptr<ProcessRunner> runner);  // linux/desktop_linux.cpp
std::shared_ptr<Tray> makeHostTray();                               // linux/tray_linux.cpp

}  // namespace oskelo
