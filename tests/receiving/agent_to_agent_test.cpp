// Two agent processes and oskelo-signal on loopback: downloads started through the receiving
// agent's dashboard and followed through its state route, as the page does.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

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

// Each look at a condition is a request to an agent process: not more often than this.
constexpr auto kPoll = 50ms;

TEST(AgentToAgent, FilesArriveWholeAndTheSenderCountsThem) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    AgentProcess sender(server, "sender");
    AgentProcess receiver(server, "receiver");

    std::map<std::string, std::string> files;  // name -> content
    for (std::size_t size : {0, 1, 65536, 65537, 50 << 20})
        files["f" + std::to_string(size) + ".bin"] = makeContent(size, static_cast<std::uint32_t>(size) + 7);
    for (auto& [name, content] : files) std::ofstream(sender.watchDir() / name, std::ios::binary) << content;

    ASSERT_TRUE(sender.start()) << sender.error();
    ASSERT_TRUE(receiver.start()) << receiver.error();

    // Every non-empty file gets a link (an empty file is never shared).
    auto shared = sender.waitForLinks(files.size() - 1, 20s);
    ASSERT_TRUE(shared) << "the sender did not share its files";
    auto& links = *shared;

    auto download = [&](const std::string& link) -> json::object {
        auto d = receiver.downloadToTheEnd(link, 120s);
        EXPECT_EQ(d.status, 200);
        if (d.status != 200) return d.started;
        EXPECT_EQ(str(d.started.at("status")), "connecting");
        return d.last;
    };
    auto count = [&](const std::string& name) { return sender.downloadCount(name); };

    for (auto& [name, link] : links) {
        json::object job = download(link);
        ASSERT_EQ(str(job.at("status")), "done") << name << ": " << json::serialize(job);
        const std::string saved = str(job.at("saved_path"));
        EXPECT_EQ(fs::path(saved), receiver.downloadDir() / name);
        EXPECT_EQ(job.at("received").as_int64(), static_cast<std::int64_t>(files[name].size()));
        EXPECT_EQ(sha256OfFile(saved), sha256Hex(files[name])) << name;
        EXPECT_TRUE(waitUntil([&] { return count(name) == 1; }, 5s, kPoll)) << name << " count " << count(name);
    }

    // The same link again: a free numbered name, and the count grows once more.
    const std::string again = "f1.bin";
    json::object job = download(links[again]);
    ASSERT_EQ(str(job.at("status")), "done") << json::serialize(job);
    EXPECT_EQ(fs::path(str(job.at("saved_path"))).filename(), "f1_(1).bin");
    EXPECT_TRUE(waitUntil([&] { return count(again) == 2; }, 5s, kPoll));

    for (auto& e : fs::directory_iterator(receiver.downloadDir()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();

    // The sender's own link, pasted into the sender, is refused.
    auto [status, body] = sender.receive(links[again]);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(str(body.at("error")), "это ссылка на ваш собственный файл, который уже лежит в папке раздачи");
}

// Two receivers of one link, their downloads overlapping and then one after the other: every
// copy arrives whole and each completed stream is counted.
TEST(AgentToAgent, TwoReceiversOfOneLinkBothGetTheFile) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    AgentProcess sender(server, "sender");
    AgentProcess first(server, "first");
    AgentProcess second(server, "second");
    const std::string content = makeContent(40 << 20, 41);
    std::ofstream(sender.watchDir() / "shared.bin", std::ios::binary) << content;
    ASSERT_TRUE(sender.start()) << sender.error();
    ASSERT_TRUE(first.start()) << first.error();
    ASSERT_TRUE(second.start()) << second.error();

    std::string link;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto st = sender.state();
            if (!st || st->at("files").as_array().empty()) return false;
            link = str(st->at("files").as_array()[0].as_object().at("link"));
            return !link.empty();
        },
        20s, kPoll));

    auto startJob = [&](AgentProcess& rx) {
        auto [status, job] = rx.receive(link);
        EXPECT_EQ(status, 200) << json::serialize(job);
        return status == 200 ? str(job.at("id")) : std::string();
    };
    auto job = [&](AgentProcess& rx, const std::string& id) -> json::object {
        auto st = rx.state();
        if (!st) return {};
        auto j = findBy(st->at("downloads").as_array(), "id", id);
        return j ? *j : json::object{};
    };
    auto finished = [&](AgentProcess& rx, const std::string& id) {
        json::object last;
        EXPECT_TRUE(waitUntil(
            [&] {
                last = job(rx, id);
                if (last.empty()) return false;
                auto s = str(last.at("status"));
                return s == "done" || s == "error" || s == "cancelled";
            },
            120s, kPoll));
        return last;
    };
    auto intact = [&](const json::object& j) {
        ASSERT_FALSE(j.empty());
        ASSERT_EQ(str(j.at("status")), "done") << json::serialize(j);
        EXPECT_EQ(sha256OfFile(str(j.at("saved_path"))), sha256Hex(content));
    };
    auto count = [&]() -> std::int64_t {
        auto st = sender.state();
        return st ? st->at("files").as_array()[0].as_object().at("downloads").as_int64() : -1;
    };

    // The second starts while the first is halfway.
    const std::string a = startJob(first);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto j = job(first, a);
            return !j.empty() && j.at("received").as_int64() > 0;
        },
        30s, kPoll));
    const std::string b = startJob(second);
    intact(finished(first, a));
    intact(finished(second, b));
    EXPECT_TRUE(waitUntil([&] { return count() == 2; }, 5s, kPoll)) << count();

    // One after the other.
    intact(finished(first, startJob(first)));
    intact(finished(second, startJob(second)));
    EXPECT_TRUE(waitUntil([&] { return count() == 4; }, 5s, kPoll)) << count();
}

}  // namespace
}  // namespace oskelo::test
