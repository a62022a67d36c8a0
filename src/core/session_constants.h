// Timings and names of the signaling connections: the main session's and, for the dial and
// write limits, the download workers' as well.
#pragma once

#include <chrono>

namespace oskelo {

// Keeps idle proxies and the server from dropping a quiet connection.
inline constexpr std::chrono::seconds kKeepaliveInterval{25};
// Bounds how long a stalled connection can hold the link's write lock per write.
inline constexpr std::chrono::seconds kSignalWriteDeadline{5};
// Fixed pause between sessions: no growth, no limit on attempts.
inline constexpr std::chrono::seconds kReconnectPause{5};
// Whole dial (TCP, TLS, handshake) must finish within this.
inline constexpr std::chrono::seconds kDialTimeout{45};
// How long teardown waits for the watcher task to finish a folder switch in progress.
inline constexpr std::chrono::seconds kWatcherStopWait{5};
// Identifies the main connection to the server.
inline constexpr const char* kMainUserAgent = "Mozilla/5.0 Oskelo-Agent/1.0";
// Identifies a download worker's connection to the server.
inline constexpr const char* kReceiverUserAgent = "Mozilla/5.0 Oskelo-Agent-Receiver/1.0";

// The status before the first session: what the tray's status item and the dashboard show first.
inline constexpr const char* kStatusConnecting = "○ Подключение к серверу...";
inline constexpr const char* kStatusOnline = "● Онлайн: готов к работе";
inline constexpr const char* kStatusOffline = "○ Офлайн: переподключение...";
inline constexpr const char* kNoConnection = "нет соединения";

}  // namespace oskelo
