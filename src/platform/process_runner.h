// Process runner facility: starts a program found on the search path.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace oskelo {

struct ProcessRequest {
    std::string program;             // looked up on the search path
    std::vector<std::string> args;   // passed unchanged, one argument each
    bool wait = true;                // false: return as soon as it started
    bool captureStdout = false;      // with wait: collect standard output
    bool hideWindow = false;         // Windows only
};

struct ProcessResult {
    int exitStatus = 0;  // meaningful when waited
    std::string stdoutText;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Fails when the program cannot be started.
    virtual Result<ProcessResult> run(const ProcessRequest& req) = 0;
};

}  // namespace oskelo
