// One oskelo-agent process run from a folder of its own (config.json and the default folders go
// beside the executable), headless, with its watch folder given by -dir and its dashboard driven
// over HTTP as the page drives it. The agent is the Linux build, or the Windows build run under
// Wine (scripts/wine-test.sh), which takes and prints Windows paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/processes.h"
#include "support/test_support.h"

namespace oskelo::test {

enum class AgentBuild { Linux, WindowsUnderWine };

// The Windows tree: the one named by the environment variable below, else the one this tree was
// configured with (OSKELO_WINDOWS_BUILD_DIR in CMake, build-windows/ beside the sources).
inline constexpr const char* kWindowsBuildDirVariable = "OSKELO_WINDOWS_BUILD_DIR";
std::string windowsBuildDir();
// The Windows build's agent, or empty when the Windows tree has not been built.
std::string windowsAgentPath();

// The text of a JSON string of a reply (as_string: throws for any other kind of value).
std::string str(const boost::json::value& v);

// The record of a state reply's array whose `key` is `value`.
std::optional<boost::json::object> findBy(const boost::json::array& a, const char* key, const std::string& value);

class AgentProcess {
public:
    // `folderName` is the executable's folder under a fresh temp folder (any UTF-8 name).
    AgentProcess(const SignalServerProcess& server, const std::string& folderName,
                 AgentBuild build = AgentBuild::Linux);
    ~AgentProcess();

    const std::filesystem::path& watchDir() const { return watch_; }
    bool start();  // true once the dashboard address is printed
    const std::string& error() const { return error_; }
    // The download folder as a path of this machine.
    const std::filesystem::path& downloadDir() const { return downloads_; }

    std::optional<boost::json::object> state();
    // POST /api/receive; the reply's status code and JSON body.
    std::pair<int, boost::json::object> receive(const std::string& link);

    // The links of the shared files (name → link) once `count` files have one; none when they
    // do not within the timeout.
    std::optional<std::map<std::string, std::string>> waitForLinks(std::size_t count, std::chrono::milliseconds timeout);
    // Starts a download of `link` and follows it in the state route until it ends.
    struct Download {
        int status = 0;                 // of the receive reply
        boost::json::object started;    // the receive reply's body
        boost::json::object last;       // the job's last record in the state route
    };
    Download downloadToTheEnd(const std::string& link, std::chrono::milliseconds timeout);
    // How often the sender counts the file as downloaded; -1 when it lists no such file.
    std::int64_t downloadCount(const std::string& name);

private:
    std::string agentPath(const std::filesystem::path& p) const;  // as the agent writes paths
    std::filesystem::path localPath(const std::string& agentText) const;

    TempDir tmp_;
    std::filesystem::path root_, watch_, exe_, downloads_;
    AgentBuild build_;
    const SignalServerProcess* server_ = nullptr;
    ChildProcess proc_;
    int port_ = 0;
    std::string error_;
};

}  // namespace oskelo::test
