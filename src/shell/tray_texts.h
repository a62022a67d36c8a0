// The texts of the tray icon and its menu, exactly as the user sees them.
#pragma once

#include "core/session_constants.h"

namespace oskelo::tray_text {

inline constexpr const char* kIconTooltip = "Oskelo Share — прямой обмен файлами";
inline constexpr const char* kNoFilesTooltip = "Oskelo Share — онлайн (нет активных файлов)";
// "Oskelo Share: " + file name + kNewFileTooltipEnd
inline constexpr const char* kNewFileTooltipStart = "Oskelo Share: ";
inline constexpr const char* kNewFileTooltipEnd = " (ссылка в буфере)";

inline constexpr const char* kStatusTitle = kStatusConnecting;
inline constexpr const char* kStatusTooltip = "Состояние связи с сервером";
// kManageTitleStart + count + ")"
inline constexpr const char* kManageTitleStart = "Управление закачками (";
inline constexpr const char* kManageTooltip = "Открыть локальный менеджер раздачи и приёма файлов";
inline constexpr const char* kCopyLinkTitle = "Скопировать последнюю ссылку";
inline constexpr const char* kCopyLinkTooltip = "Скопировать URL свежего файла";
inline constexpr const char* kSiteTitle = "Открыть сайт сервиса";
// kSiteTooltipStart + base URL + kSiteTooltipEnd
inline constexpr const char* kSiteTooltipStart = "Открыть ";
inline constexpr const char* kSiteTooltipEnd = " в браузере";
inline constexpr const char* kWatchFolderTitle = "Открыть папку раздачи";
inline constexpr const char* kDownloadFolderTitle = "Открыть папку загрузок";
// The item names the system the agent starts with.
#ifdef _WIN32
inline constexpr const char* kAutostartTitle = "Запускать вместе с Windows";
#else
inline constexpr const char* kAutostartTitle = "Запускать вместе с системой";
#endif
inline constexpr const char* kAutostartTooltip = "Автозагрузка агента при входе в систему";
inline constexpr const char* kExitTitle = "Выход";
inline constexpr const char* kExitTooltip = "Завершить работу агента";

}  // namespace oskelo::tray_text
