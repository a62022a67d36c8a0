// Windows side of the shell commands: reg for the autostart value, rundll32 for links,
// explorer.exe for folders. Built only for Windows.
#include "platform/windows/shell_commands_windows.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "platform/windows/utf16_windows.h"

namespace oskelo {

namespace {

using win::toUtf8;
using win::toWide;

// Repeated separators and "." elements go, ".." removes the element before it, a trailing
// separator goes (a drive's root keeps it), and an empty path becomes ".".
std::wstring cleanFolderPath(const std::wstring& dir) {
    std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
    std::wstring s = p.native();
    const std::size_t rootLen = p.root_path().native().size();
    while (s.size() > rootLen && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    return s.empty() ? L"." : s;
}

ProcessRequest regRequest(std::vector<std::string> args) {
    ProcessRequest req;
    req.program = "reg";
    req.args = std::move(args);
    req.wait = true;
    req.hideWindow = true;
    return req;
}

Status regResult(const Result<ProcessResult>& r) {
    if (!r) return Error::wrap("reg не запустился: ", r.error());
    if (r->exitStatus != 0) return Error("reg завершился с кодом " + std::to_string(r->exitStatus));
    return {};
}

}  // namespace

namespace windows_shell {

bool isAutostartEnabled(ProcessRunner& runner) {
    auto r = runner.run(regRequest({"query", kRunKey, "/v", kRunValueName}));
    return r && r->exitStatus == 0;
}

Status setAutostart(ProcessRunner& runner, bool enable, const std::string& exePath) {
    if (!enable) return regResult(runner.run(regRequest({"delete", kRunKey, "/v", kRunValueName, "/f"})));
    if (exePath.empty()) return Error("не удалось определить путь к exe");
    const std::string data = "\"" + exePath + "\"";
    return regResult(
        runner.run(regRequest({"add", kRunKey, "/v", kRunValueName, "/t", "REG_SZ", "/d", data, "/f"})));
}

void openURL(ProcessRunner& runner, const std::string& url) {
    ProcessRequest req;
    req.program = "rundll32";
    req.args = {"url.dll,FileProtocolHandler", url};
    req.wait = false;
    (void)runner.run(req);
}

Status openDirectory(ProcessRunner& runner, const std::string& dir) {
    const std::wstring clean = cleanFolderPath(toWide(dir));
    std::error_code ec;
    std::filesystem::create_directories(clean, ec);  // a failure is left to explorer.exe
    ProcessRequest req;
    req.program = "explorer.exe";
    req.args = {toUtf8(clean)};
    req.wait = false;
    auto started = runner.run(req);
    if (!started) return Error::wrap("папку не открыть: explorer.exe не запустился: ", started.error());
    return {};
}

}  // namespace windows_shell
}  // namespace oskelo
