#include "support/agent_instance_turn.h"

#ifdef _WIN32
#include "platform/windows/windows_api.h"
#endif

namespace oskelo::test {

#ifdef _WIN32
AgentInstanceTurn::AgentInstanceTurn() {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\OskeloTestsAgentInstanceTurn");
    // WAIT_ABANDONED too is a turn: a test program that ended while holding it.
    if (m) WaitForSingleObject(m, INFINITE);
    mutex_ = m;
}

AgentInstanceTurn::~AgentInstanceTurn() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
}
#else
AgentInstanceTurn::AgentInstanceTurn() = default;
AgentInstanceTurn::~AgentInstanceTurn() = default;
#endif

}  // namespace oskelo::test
