// The agent's log lines: standard error, each prefixed with the local date and time.
#pragma once

#include <string>

namespace oskelo {

// Writes "YYYY/MM/DD HH:MM:SS " + text + "\n" as one write.
void writeLogLine(const std::string& text);

}  // namespace oskelo
