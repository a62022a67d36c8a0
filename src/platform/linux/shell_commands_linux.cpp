// Autostart follows the XDG autostart convention: an entry in $XDG_CONFIG_HOME/autostart (by
// default ~/.config/autostart) that the desktop session starts at login; enabled means the entry
// exists. Links and folders go to xdg-open, which hands them to the user's default programs.
#include "platform/linux/shell_commands_linux.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process_runner.h"

namespace oskelo::linux_shell {

namespace {

constexpr const char* kEntryName = "OskeloShareAgent.desktop";

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string autostartDir() {
    std::string config = envText("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') config = envText("HOME") + "/.config";
    return config + "/autostart";
}

std::string entryPath() { return autostartDir() + "/" + kEntryName; }

// Repeated separators and "." elements go, ".." removes the element before it, a trailing
// separator goes (the root keeps it), and an empty path becomes ".".
std::string cleanDir(const std::string& dir) {
    std::string s = std::filesystem::path(dir).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// Creates the folder and its missing parents with permissions 0755; failures are ignored.
void makeFolders(const std::string& dir) {
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        ::mkdir(dir.substr(0, pos).c_str(), 0755);
        if (pos == std::string::npos) break;
    }
}

}  // namespace

std::string desktopExecQuote(const std::string& arg) {
    // Inside the double quotes of Exec, ", `, $ and \ take a backslash; the entry's string
    // escapes then double every backslash, and % is written %% for the field codes.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

bool isAutostartEnabled() {
    std::error_code ec;
    return std::filesystem::exists(entryPath(), ec);
}

Status setAutostart(bool enable, const std::string& exePath) {
    const std::string path = entryPath();
    if (!enable) {
        if (::unlink(path.c_str()) != 0)
            return Error::system("не удалось удалить " + path + ": " + std::strerror(errno), errno);
        return {};
    }
    if (exePath.empty()) return Error("не удалось определить путь к exe");
    makeFolders(autostartDir());
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Oskelo Share\n"
               "Exec=" << desktopExecQuote(exePath) << "\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n";
        out.flush();
        if (!out) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return Error::system("не удалось записать " + path + ": " + std::strerror(err), err);
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Error::system("не удалось записать " + path + ": " + std::strerror(err), err);
    }
    return {};
}

void openURL(ProcessRunner& runner, const std::string& url) {
    ProcessRequest req;
    req.program = "xdg-open";
    req.args = {url};
    req.wait = false;
    (void)runner.run(req);
}

Status openDirectory(ProcessRunner& runner, const std::string& dir) {
    const std::string clean = cleanDir(dir);
    makeFolders(clean);
    ProcessRequest req;
    req.program = "xdg-open";
    req.args = {clean};
    req.wait = false;
    auto started = runner.run(req);
    if (!started) return Error::wrap("папку не открыть: xdg-open не запустился: ", started.error());
    return {};
}

}  // namespace oskelo::linux_shell
