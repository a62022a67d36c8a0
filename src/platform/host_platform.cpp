// The host's real facilities, as main hands them to the agent; the same on every system, each
// constructor being defined by that system's side (linux/ or windows/).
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
