// The checks of a folder the user names in the dashboard before it becomes a watch or download
// folder: a full path, and a folder the agent can create; files are written into the download
// folder, while the watch folder is only read (a read-only folder may be shared).
#pragma once

#include <string>

#include "base/result.h"

namespace oskelo::dashboard {

inline constexpr const char* kNoFolderPicker = "выбор папки недоступен: нет графического окружения";
inline constexpr const char* kNotAFullPath = "укажите полный путь к папке";
inline constexpr const char* kCannotCreateFolder = "не удалось создать папку: ";
inline constexpr const char* kCannotWriteFolder = "в эту папку нельзя записывать файлы: ";
inline constexpr const char* kCannotReadFolder = "эту папку нельзя прочитать: ";

// Creates the folder when missing and writes (then removes) a probe file in it.
Status checkWritableFolder(const std::string& dir);

// Creates the folder when missing and lists it; nothing is written.
Status checkReadableFolder(const std::string& dir);

}  // namespace oskelo::dashboard
