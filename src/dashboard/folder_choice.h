// The checks of a folder the user names in the dashboard before it becomes a watch or download
// folder: a full path, and a folder the agent can create and write files in.
#pragma once

#include <string>

#include "base/result.h"

namespace oskelo::dashboard {

inline constexpr const char* kNoFolderPicker = "выбор папки недоступен: нет графического окружения";
inline constexpr const char* kNotAFullPath = "укажите полный путь к папке";
inline constexpr const char* kCannotCreateFolder = "не удалось создать папку: ";
inline constexpr const char* kCannotWriteFolder = "в эту папку нельзя записывать файлы: ";

// Creates the folder when missing and writes (then removes) a probe file in it.
Status checkWritableFolder(const std::string& dir);

}  // namespace oskelo::dashboard
