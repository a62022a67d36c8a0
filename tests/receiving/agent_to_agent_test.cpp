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

#include "support/processes.h"
#include "support/test_sender.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace oskelo::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The agents' peers run on loopback only.
const bool kLoopbackPeersAllowed = ::setenv("OSKELO_TEST_ALLOW_LOOPBACK", "1", 0) == 0;

// Each look at a condition is a request to an agent process: not more often than this.
constexpr auto kPoll = 50ms;

// One oskelo-agent run from a folder of its own (config.json and default folders go beside the
// executable), headless, with its watch folder given by -dir.
class AgentProcess {
public:
    AgentProcess(const SignalServerProcess& server, const std::string& name) {
        root_ = tmp_.path() / name;
        watch_ = root_ / "share";
        fs::create_directories(watch_);
        fs::create_directories(root_ / "run");
        fs::create_hard_link(fs::path(buildDir()) / "oskelo-agent", root_ / "oskelo-agent");
        server_ = &server;
    }
    ~AgentProcess() {
        if (proc_.started()) proc_.stop(2s);
    }

    const fs::path& watchDir() const { return watch_; }

    bool start() {
        ChildOptions co;
        co.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                  {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
        if (!proc_.start((root_ / "oskelo-agent").string(),
                         {"-dir", watch_.string(), "-url", server_->httpURL(), "-ws", server_->wsURL()},
                         co, &error_))
            return false;
        while (auto line = proc_.readLine(20s)) {
            const std::string dl = "Папка загрузок: ";
            const std::string ui = "Панель управления: http://127.0.0.1:";
            if (line->starts_with(dl)) downloads_ = line->substr(dl.size());
            if (line->starts_with(ui)) {
                port_ = std::stoi(line->substr(ui.size()));
                return true;
            }
        }
        error_ = "no dashboard address printed";
        return false;
    }
    const std::string& error() const { return error_; }
    const std::string& downloadDir() const { return downloads_; }

    std::optional<json::object> state() {
        httplib::Client c("127.0.0.1", port_);
        auto r = c.Get("/api/state");
        if (!r || r->status != 200) return std::nullopt;
        return json::parse(r->body).as_object();
    }
    // POST /api/receive; the reply's status code and JSON body.
    std::pair<int, json::object> receive(const std::string& link) {
        httplib::Client c("127.0.0.1", port_);
        json::object body{{"token", link}};
        auto r = c.Post("/api/receive", json::serialize(body), "application/json");
        if (!r) return {0, {}};
        return {r->status, json::parse(r->body).as_object()};
    }

private:
    TempDir tmp_;
    fs::path root_, watch_;
    const SignalServerProcess* server_ = nullptr;
    ChildProcess proc_;
    int port_ = 0;
    std::string downloads_;
    std::string error_;
};

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::optional<json::object> findBy(const json::array& a, const char* key, const std::string& value) {
    for (auto& v : a)
        if (str(v.as_object().at(key)) == value) return v.as_object();
    return std::nullopt;
}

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
    std::map<std::string, std::string> links;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto st = sender.state();
            if (!st) return false;
            links.clear();
            for (auto& f : st->at("files").as_array()) {
                auto& o = f.as_object();
                if (!str(o.at("link")).empty()) links[str(o.at("name"))] = str(o.at("link"));
            }
            return links.size() == files.size() - 1;
        },
        20s, kPoll))
        << "the sender did not share its files";

    auto download = [&](const std::string& link) -> json::object {
        auto [status, job] = receiver.receive(link);
        EXPECT_EQ(status, 200);
        if (status != 200) return job;
        EXPECT_EQ(str(job.at("status")), "connecting");
        const std::string id = str(job.at("id"));
        json::object last;
        EXPECT_TRUE(waitUntil(
            [&] {
                auto st = receiver.state();
                if (!st) return false;
                auto j = findBy(st->at("downloads").as_array(), "id", id);
                if (!j) return false;
                last = *j;
                auto s = str(last.at("status"));
                return s == "done" || s == "error" || s == "cancelled";
            },
            120s, kPoll));
        return last;
    };
    auto count = [&](const std::string& name) -> std::int64_t {
        auto st = sender.state();
        if (!st) return -1;
        auto f = findBy(st->at("files").as_array(), "name", name);
        return f ? f->at("downloads").as_int64() : -1;
    };

    for (auto& [name, link] : links) {
        json::object job = download(link);
        ASSERT_EQ(str(job.at("status")), "done") << name << ": " << json::serialize(job);
        const std::string saved = str(job.at("saved_path"));
        EXPECT_EQ(fs::path(saved), fs::path(receiver.downloadDir()) / name);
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

}  // namespace
}  // namespace oskelo::test
