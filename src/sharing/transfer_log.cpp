/*
 * Joins prefix, text and newline before fwrite, then flushes so the line leaves stdio's buffer.
 */
#include "sharing/transfer_log.h"

#include <cstdio>

#include "core/event_lines.h"

namespace oskelo {

void writeLogLine(const std::string& text) {
    std::string line = localTimePrefix();
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace oskelo
