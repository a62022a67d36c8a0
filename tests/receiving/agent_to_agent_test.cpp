// Two agent processes and oskelo-signal on loopback: downloads started through the receiving
// agent's dashboard and followed through its state route, as the page does.
#include <stdlib.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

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

// Starts one download of the link per entry of by (an agent may stand there several times), all
// at one instant, each from a thread of its own, and checks that every copy arrives whole under
// a name of its own.
void receiveAllAtOnce(const std::vector<AgentProcess*>& by, const std::string& link, const std::string& content) {
    std::vector<std::string> ids(by.size());
    {
        std::latch go(static_cast<std::ptrdiff_t>(by.size()));
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < by.size(); ++k)
            threads.emplace_back([&, k] {
                go.arrive_and_wait();
                auto [status, job] = by[k]->receive(link);
                if (status == 200) ids[k] = str(job.at("id"));
            });
        for (auto& t : threads) t.join();
    }

    std::set<std::string> saved;
    for (std::size_t k = 0; k < by.size(); ++k) {
        ASSERT_FALSE(ids[k].empty()) << "job " << k << " was not started";
        json::object last;
        EXPECT_TRUE(waitUntil(
            [&] {
                auto st = by[k]->state();
                if (!st) return false;
                auto j = findBy(st->at("downloads").as_array(), "id", ids[k]);
                if (!j) return false;
                last = *j;
                auto s = str(last.at("status"));
                return s == "done" || s == "error" || s == "cancelled";
            },
            60s, kPoll))
            << "job " << k << " still " << json::serialize(last);
        ASSERT_EQ(str(last.at("status")), "done") << "job " << k << ": " << json::serialize(last);
        const std::string path = str(last.at("saved_path"));
        EXPECT_TRUE(saved.insert(path).second) << path;
        EXPECT_EQ(sha256OfFile(path), sha256Hex(content)) << path;
    }
}

// Receivers that open one link at the same instant, as agents of their own and as several jobs of
// one agent: each gets an offer of its own, its answer meets the connection that made that
// offer, and every copy arrives whole.
TEST(AgentToAgent, ReceiversOpeningOneLinkAtTheSameInstantAllGetIt) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    AgentProcess sender(server, "sender");
    const std::string content = makeContent(4 << 20, 43);
    std::ofstream(sender.watchDir() / "shared.bin", std::ios::binary) << content;
    ASSERT_TRUE(sender.start()) << sender.error();
    std::vector<std::unique_ptr<AgentProcess>> agents;
    for (int i = 0; i < 4; ++i) {
        agents.push_back(std::make_unique<AgentProcess>(server, "receiver" + std::to_string(i)));
        ASSERT_TRUE(agents.back()->start()) << agents.back()->error();
    }
    auto links = sender.waitForLinks(1, 20s);
    ASSERT_TRUE(links) << "the sender did not share its file";
    const std::string link = links->at("shared.bin");

    struct Case {
        const char* what;
        std::vector<int> jobsPerAgent;  // by receiving agent
    };
    const Case cases[] = {
        {"two agents", {1, 1}},
        {"four agents", {1, 1, 1, 1}},
        {"ten jobs of one agent", {10}},
        {"two agents, three jobs each", {3, 3}},
    };
    std::int64_t expectedCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<AgentProcess*> by;  // one entry per job
        for (std::size_t a = 0; a < c.jobsPerAgent.size(); ++a)
            for (int j = 0; j < c.jobsPerAgent[a]; ++j) by.push_back(agents[a].get());
        receiveAllAtOnce(by, link, content);
        if (HasFatalFailure()) return;
        expectedCount += static_cast<std::int64_t>(by.size());
        EXPECT_TRUE(waitUntil([&] { return sender.downloadCount("shared.bin") == expectedCount; }, 5s, kPoll))
            << sender.downloadCount("shared.bin") << " of " << expectedCount;
    }
}

// A STUN server that never answers holds each connection's candidate gathering open for many
// seconds. Receivers of one link take turns for their offers, and each turn waits for the
// previous connection's gathering only briefly once it is answered: the last of five receivers
// still gets its offer long before its wait for the sender runs out.
TEST(AgentToAgent, ReceiversAtOnceBesideADeadStunServerAllGetIt) {
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{silent};

    SignalServerProcess server({"-ice", "stun:127.0.0.1:" + std::to_string(ntohs(at.sin_port))});
    ASSERT_TRUE(server.ok()) << server.error();
    AgentProcess sender(server, "sender");
    AgentProcess receiver(server, "receiver");
    const std::string content = makeContent(1 << 20, 44);
    std::ofstream(sender.watchDir() / "shared.bin", std::ios::binary) << content;
    ASSERT_TRUE(sender.start()) << sender.error();
    ASSERT_TRUE(receiver.start()) << receiver.error();
    auto links = sender.waitForLinks(1, 20s);
    ASSERT_TRUE(links) << "the sender did not share its file";
    receiveAllAtOnce(std::vector<AgentProcess*>(5, &receiver), links->at("shared.bin"), content);
}

}  // namespace
}  // namespace oskelo::test
