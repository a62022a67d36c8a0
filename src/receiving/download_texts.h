// Statuses of a download job and the fixed texts that jobs and their workers show.
#pragma once

#include "core/session_constants.h"

namespace oskelo::download {

inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kDownloading = "downloading";
inline constexpr const char* kDone = "done";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kError = "error";

inline constexpr const char* kStatusIdle = kStatusOnline;  // back to online and idle
inline constexpr const char* kStatusReceivingPrefix = "● Загрузка: ";

inline constexpr const char* kWaitingFileName = "Подключение к отправителю...";
inline constexpr const char* kCancelledByUser = "Отменено пользователем";

}  // namespace oskelo::download
