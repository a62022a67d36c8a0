/*
 * Asks the Windows API for this process's usage; each function returns -1 when its query fails.
 */
#include "platform/windows/windows_api.h"
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

#include "support/process_usage.h"

namespace oskelo::test {

int openHandles() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

// The snapshot covers the threads of the whole system, hence the filter by owner.
int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 te{};
    // Thread32First fails unless the size is set.
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

long residentKib() {
    PROCESS_MEMORY_COUNTERS pmc{};
    // The size tells the call which structure it is given.
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
    return static_cast<long>(pmc.WorkingSetSize / 1024);
}

}  // namespace oskelo::test
