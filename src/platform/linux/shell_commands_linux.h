// Linux side of the shell commands: XDG autostart entry, xdg-open for links and folders.
#pragma once

#include <string>

#include "core/result.h"

namespace oskelo {

class ProcessRunner;

namespace linux_shell {

bool isAutostartEnabled();
Status setAutostart(bool enable, const std::string& exePath);
void openURL(ProcessRunner& runner, const std::string& url);
void openDirectory(ProcessRunner& runner, const std::string& dir);

}  // namespace linux_shell
}  // namespace oskelo
