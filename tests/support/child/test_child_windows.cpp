// A Windows program that the tests start as a child (oskelo-test-child.exe):
//   args ARG...        prints each argument as "<byte count>:<UTF-8 text>\n"
//   exit N             ends with exit status N
//   bytes N            writes N bytes to standard output
//   touch-later PATH   waits a second, then creates the file PATH
//   signal HANDLE      calls SetEvent on the handle value (hex) it was given
//   instance           tries the single-instance lock: prints "acquired" or "busy"
//   stop-window FILE   takes stop requests as the agent does and never finishes on its own:
//                      writes its window's handle (hex, line feed) to FILE, prints "stop" when
//                      asked to end, then is ended after the grace period
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/desktop.h"
#include "platform/host_facilities.h"
#include "platform/windows/stop_requests_windows.h"
#include "platform/windows/utf16_windows.h"

namespace {

void writeOut(const std::string& s) {
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 64;
    const std::wstring mode = argv[1];
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) {
            const std::string a = oskelo::win::toUtf8(argv[i]);
            writeOut(std::to_string(a.size()) + ":" + a + "\n");
        }
        return 0;
    }
    if (mode == L"exit" && argc == 3) return _wtoi(argv[2]);
    if (mode == L"bytes" && argc == 3) {
        const std::string chunk(4096, 'z');
        for (long left = _wtol(argv[2]); left > 0; left -= static_cast<long>(chunk.size()))
            writeOut(chunk.substr(0, static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())))));
        return 0;
    }
    if (mode == L"touch-later" && argc == 3) {
        Sleep(1000);
        HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        CloseHandle(h);
        return 0;
    }
    if (mode == L"signal" && argc == 3) {
        const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 16));
        return SetEvent(reinterpret_cast<HANDLE>(value)) ? 0 : 1;
    }
    if (mode == L"instance") {
        auto desktop = oskelo::makeHostDesktop(nullptr);
        auto r = desktop->acquireSingleInstance();
        writeOut(r.acquired ? "acquired\n" : "busy\n");
        return 0;
    }
    if (mode == L"stop-window" && argc == 3) {
        auto stop = std::make_shared<oskelo::OneShot>();
        auto finished = std::make_shared<oskelo::OneShot>();
        stop->onRaise([] { writeOut("stop\n"); });
        oskelo::win::StopRequests requests(stop, finished, std::chrono::milliseconds(500));
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx\n",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(requests.window())));
        HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 1;
        DWORD n = 0;
        WriteFile(f, hex, static_cast<DWORD>(std::strlen(hex)), &n, nullptr);
        CloseHandle(f);
        finished->wait();  // never: the grace period runs out
        return 3;
    }
    return 64;
}
