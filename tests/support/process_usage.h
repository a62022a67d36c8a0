// What this test process holds of the system, to see that work leaves nothing behind.
#pragma once

namespace oskelo::test {

int openHandles();    // open file descriptors; open handles (sockets, events, threads...) on Windows
int threadCount();    // this process's threads
long residentKib();   // resident memory; the working set on Windows

}  // namespace oskelo::test
