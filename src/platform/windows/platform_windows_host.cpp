// The host's real facilities on Windows. Built only for Windows.
#include "platform/platform.h"

#include "platform/host_facilities.h"

namespace oskelo {

Platform makeHostPlatform() {
    Platform p;
    p.processes = makeHostProcessRunner();
    p.ws = makeBeastWebSocketClient();
    p.rtc = makeLibWebRtc();
    p.watchers = makeHostFolderWatchers();
    p.clipboard = makeHostClipboard();
    p.desktop = makeHostDesktop(p.processes);
    p.tray = makeHostTray();
    return p;
}

}  // namespace oskelo
