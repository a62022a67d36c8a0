// Tests that start agent processes one at a time, where the agent's single-instance lock is one
// for the whole desktop session: on Windows every test of the Wine suite shares that session
// (one wine server), so such tests take turns on a named mutex of their own. Nothing on Linux,
// where each test gives its agents a runtime folder of their own.
#pragma once

namespace oskelo::test {

class AgentInstanceTurn {
public:
    AgentInstanceTurn();   // waits for the turn
    ~AgentInstanceTurn();  // gives it up
    AgentInstanceTurn(const AgentInstanceTurn&) = delete;
    AgentInstanceTurn& operator=(const AgentInstanceTurn&) = delete;

private:
    void* mutex_ = nullptr;  // HANDLE on Windows
};

}  // namespace oskelo::test
