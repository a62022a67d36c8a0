#include "platform/linux/shell_commands_linux.h"

namespace oskelo::linux_shell {

bool isAutostartEnabled() { return false; }
Status setAutostart(bool, const std::string&) { return Error("not implemented"); }
void openURL(ProcessRunner&, const std::string&) {}
void openDirectory(ProcessRunner&, const std::string&) {}

}  // namespace oskelo::linux_shell
