// The facilities the logic uses, handed in by main (the host's) or by tests (fakes).
#pragma once

#include <memory>

namespace oskelo {

class WebSocketClient;
class FolderWatcherFactory;
class Clipboard;
class Desktop;
class ProcessRunner;
class Tray;
namespace rtc {
class WebRtc;
}

struct Platform {
    std::shared_ptr<WebSocketClient> ws;
    std::shared_ptr<rtc::WebRtc> rtc;
    std::shared_ptr<FolderWatcherFactory> watchers;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<ProcessRunner> processes;
    std::shared_ptr<Tray> tray;
};

// The real facilities of the host system (host_platform.cpp).
Platform makeHostPlatform();

}  // namespace oskelo
