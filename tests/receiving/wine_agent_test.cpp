// The Windows agent under Wine and the Linux agent through oskelo-signal: a file each way, whole,
// with the Windows agent placed in a folder with a Cyrillic name and sharing Cyrillic file names.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/utf8_path.h"
#include "support/agent_process.h"
#include "support/loopback_peers.h"
#include "support/processes.h"
#include "support/test_sender.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace oskelo::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Sends every file of `files` from `sender`'s watch folder to `receiver`, and checks each arrives
// whole under its own name and is counted by the sender.
void sendEach(AgentProcess& sender, AgentProcess& receiver, const std::map<std::string, std::string>& files) {
    for (auto& [name, content] : files) std::ofstream(sender.watchDir() / pathFromUtf8(name), std::ios::binary) << content;
    auto links = sender.waitForLinks(files.size(), 60s);
    ASSERT_TRUE(links) << "the sender did not share its files";
    for (auto& [name, link] : *links) {
        ASSERT_TRUE(files.count(name)) << "shared under another name: " << name;
        auto d = receiver.downloadToTheEnd(link, 120s);
        ASSERT_EQ(d.status, 200) << json::serialize(d.started);
        ASSERT_EQ(str(d.last.at("status")), "done") << name << ": " << json::serialize(d.last);
        const fs::path saved = receiver.downloadDir() / pathFromUtf8(name);
        EXPECT_EQ(sha256OfFile(saved.string()), sha256Hex(files.at(name))) << name;
        EXPECT_TRUE(waitUntil([&] { return sender.downloadCount(name) == 1; }, 10s, 100ms)) << name;
    }
}

class WineAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (windowsAgentPath().empty()) {
            // A tree named in the environment (as the test command does) has to be there.
            if (std::getenv(kWindowsBuildDirVariable))
                FAIL() << "no oskelo-agent.exe in " << kWindowsBuildDirVariable << "=" << windowsBuildDir();
            GTEST_SKIP() << "the Windows tree is not built (scripts/build-windows.sh): no oskelo-agent.exe in "
                         << windowsBuildDir();
        }
        ASSERT_TRUE(server.ok()) << server.error();
    }
    SignalServerProcess server;
};

// Under Wine a transfer runs at a few MB/s: the files stay small.
TEST_F(WineAgent, FilesGoBothWaysWholeBetweenWindowsAndLinux) {
    AgentProcess windows(server, "Пользователи/Иван/agent", AgentBuild::WindowsUnderWine);
    AgentProcess linux(server, "linux-agent");
    ASSERT_TRUE(windows.start()) << windows.error();
    ASSERT_TRUE(linux.start()) << linux.error();
    EXPECT_TRUE(fs::exists(windows.downloadDir())) << windows.downloadDir();

    sendEach(windows, linux, {{"Отчёт.bin", makeContent(300 * 1024, 11)}, {"a.txt", makeContent(70000, 12)}});
    sendEach(linux, windows, {{"Ответ.bin", makeContent(200 * 1024, 13)}});
}

}  // namespace
}  // namespace oskelo::test
