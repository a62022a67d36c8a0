// Linux side of the shell commands: XDG autostart entry, xdg-open for links and folders.
#pragma once

#include <string>

#include "base/result.h"

namespace oskelo {

class ProcessRunner;

namespace linux_shell {

// The Exec value that starts exactly `arg`: quoted and escaped by the desktop-entry rules.
std::string desktopExecQuote(const std::string& arg);

bool isAutostartEnabled();
Status setAutostart(bool enable, const std::string& exePath);
void openURL(ProcessRunner& runner, const std::string& url);
// Fails when xdg-open cannot be started.
Status openDirectory(ProcessRunner& runner, const std::string& dir);

}  // namespace linux_shell
}  // namespace oskelo
