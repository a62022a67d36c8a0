/*
 * Reads this process's usage from /proc, where the kernel presents it as folder entries and text.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include "support/process_usage.h"

namespace oskelo::test {

namespace {

// From "VmRSS:   5120 kB" stol skips the blanks and stops at the unit: 5120. Without the field,
// -1.
long procStatusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

}  // namespace

int openHandles() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

int threadCount() { return static_cast<int>(procStatusKib("Threads")); }
long residentKib() { return procStatusKib("VmRSS"); }

}  // namespace oskelo::test
