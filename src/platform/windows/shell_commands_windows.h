// Windows side of the shell commands: the autostart value through reg, links through rundll32,
// folders through explorer.exe.
#pragma once

#include <string>

#include "base/result.h"

namespace oskelo {

class ProcessRunner;

namespace windows_shell {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "OskeloShareAgent";

bool isAutostartEnabled(ProcessRunner& runner);
Status setAutostart(ProcessRunner& runner, bool enable, const std::string& exePath);
void openURL(ProcessRunner& runner, const std::string& url);
// Fails when explorer.exe cannot be started.
Status openDirectory(ProcessRunner& runner, const std::string& dir);

}  // namespace windows_shell
}  // namespace oskelo
