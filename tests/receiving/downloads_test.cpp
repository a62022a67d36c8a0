/*
 * Checks the receiving agent's download list: how a link becomes a job, which links are refused,
 * how jobs are cancelled, cleared and ordered, and how one is written as JSON. Jobs enter the list
 * in two ways: through a real start, whose worker then hangs on a silent server, or as hand-made
 * records adopted directly, so that status and start time can be chosen freely. What a worker may
 * still change is read from copies, taken with rx.snapshot() or listDownloads(). The JSON test
 * needs no agent and works on a plain DownloadJob.
 */
#include <regex>

#include <boost/json/parse.hpp>

#include "core/options.h"
#include "receiving/download_job.h"
#include "sharing/shared_file.h"
#include "worker_fixture.h"

namespace oskelo::test {
namespace {

using namespace std::chrono_literals;

// Jobs whose workers connect to a server that accepts and never answers: they stay "connecting".
class DownloadJobs : public ::testing::Test {
protected:
    // Declared before rx, which needs its URL. Members are destroyed in reverse order, so the
    // agent goes first while the server still exists.
    WsTestServer server;
    ReceiverAgent rx{server.url()};
    Agent& agent = rx.agent();

    // Adds a job in a chosen state without starting one. The id doubles as the token, and mono is
    // what decides the job's place in the list.
    std::shared_ptr<DownloadJob> record(const std::string& id, const std::string& status,
                                        std::chrono::steady_clock::time_point mono) {
        auto j = std::make_shared<DownloadJob>();
        j->ID = id;
        j->Token = id;
        j->Status = status;
        j->StartedAt = std::chrono::system_clock::now();
        j->StartedMono = mono;
        // No worker will ever raise it, so a wait for this job's end would otherwise run to its
        // timeout.
        j->workerDone->raise();  // a record without a worker
        agent.downloads().adopt(j);
        return j;
    }
};

TEST_F(DownloadJobs, StartMakesAConnectingJob) {
    // Taken before the start, so the clock value inside the job's ID cannot be smaller.
    auto before = std::chrono::system_clock::now();
    auto job = rx.start("https://share.oskelo.ru/abc/?token=t1");
    ASSERT_TRUE(job);
    DownloadJob j = rx.snapshot(job);
    EXPECT_EQ(j.Slug, "abc");
    EXPECT_EQ(j.Token, "t1");
    EXPECT_EQ(j.FileName, "Подключение к отправителю...");
    EXPECT_EQ(j.Status, "connecting");
    EXPECT_EQ(j.FileSize, 0);
    EXPECT_EQ(j.Received, 0);
    std::smatch mt;
    // The ID is the token, an underscore and a wall-clock time in nanoseconds, for example
    // t1_1700000000000000000.
    ASSERT_TRUE(std::regex_match(j.ID, mt, std::regex("t1_([0-9]+)")));
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    EXPECT_GE(std::stoll(mt[1]), nanos);
    EXPECT_EQ(agent.downloads().listDownloads().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(rx.downloadDir()));  // made for the worker
}

TEST_F(DownloadJobs, SameLinkTwiceMakesTwoJobs) {
    auto a = rx.start("abc/?token=t1");
    auto b = rx.start("abc/?token=t1");
    ASSERT_TRUE(a && b);
    // The token part of both IDs is the same, so the number after it must differ even for two
    // starts in a row.
    EXPECT_NE(a->ID, b->ID);
    auto list = agent.downloads().listDownloads();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, b->ID);  // the later one first
    EXPECT_EQ(list[1].ID, a->ID);
}

TEST_F(DownloadJobs, LinksThatAreNotFullAreRefused) {
    // Built from kDefaultBaseURL, so the expected text follows a change of the default address.
    const std::string msg = std::string("вставьте полную ссылку на файл (вида ") + kDefaultBaseURL +
                            "/.../?token=...)";
    // The texts fail for different reasons: nothing at all, blanks, a token without a slug, a slug
    // without a token, a semicolon in the query, a plain word. "?token=t1" shows that a token
    // alone is not enough.
    for (const char* text : {"", "   ", "?token=t1", "https://h/abc/", "https://h/abc/?token=t1;x=1",
                             "hello"}) {
        auto r = agent.downloads().startDownloadByToken(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text, msg) << text;
    }
    EXPECT_TRUE(agent.downloads().listDownloads().empty());
}

TEST_F(DownloadJobs, OwnSharedFileIsRefused) {
    auto f = std::make_shared<SharedFile>();
    f->Token = "mine";
    agent.registry().adopt(f);
    // The shared file is given no slug while the link says "s", so the token alone marks the link
    // as the agent's own.
    auto r = agent.downloads().startDownloadByToken("https://share.oskelo.ru/s/?token=mine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "это ссылка на ваш собственный файл, который уже лежит в папке раздачи");
    EXPECT_TRUE(agent.downloads().listDownloads().empty());
}

TEST_F(DownloadJobs, CancelOnceThenFinished) {
    auto job = rx.start("abc/?token=t1");
    ASSERT_TRUE(job);
    ASSERT_TRUE(agent.downloads().cancelDownload(job->ID));
    // The job must be final as soon as cancelDownload() returns, without waiting for the worker.
    DownloadJob j = rx.snapshot(job);
    EXPECT_EQ(j.Status, "cancelled");
    EXPECT_EQ(j.Error, "Отменено пользователем");
    EXPECT_EQ(rx.statuses().back(), "● Онлайн: готов к работе");

    auto again = agent.downloads().cancelDownload(job->ID);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "загрузка уже завершена");
    auto unknown = agent.downloads().cancelDownload("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "загрузка не найдена");

    // Only after the worker has ended can the next check tell whether its ending overwrote the
    // status.
    EXPECT_TRUE(job->workerDone->waitFor(10s));
    EXPECT_EQ(rx.snapshot(job).Status, "cancelled");  // the worker's end changes nothing
}

TEST_F(DownloadJobs, ClearRemovesOnlyFinishedJobs) {
    auto now = std::chrono::steady_clock::now();
    record("a", "done", now);
    record("b", "error", now);
    record("c", "cancelled", now);
    record("d", "connecting", now);
    record("e", "downloading", now);
    // The count is of jobs removed by this call: "done", "error" and "cancelled" make 3, and a
    // second call finds 0. Status decides, not workerDone, which is raised for all five records.
    EXPECT_EQ(agent.downloads().clearFinishedDownloads(), 3);
    auto list = agent.downloads().listDownloads();
    // Needed before the loop, which would pass on an empty list.
    ASSERT_EQ(list.size(), 2u);
    for (auto& j : list) EXPECT_TRUE(j.ID == "d" || j.ID == "e");
    EXPECT_EQ(agent.downloads().clearFinishedDownloads(), 0);
}

TEST_F(DownloadJobs, ListIsNewestFirstByTheMonotonicClock) {
    auto now = std::chrono::steady_clock::now();
    auto older = record("older", "done", now - 2s);
    auto newer = record("newer", "done", now - 1s);
    // The wall clock went back between the two starts; the order must not follow it.
    older->StartedAt = std::chrono::system_clock::now();
    // Sorting by StartedAt would now give newest, older, newer.
    newer->StartedAt = older->StartedAt - std::chrono::hours(1);
    record("newest", "done", now);
    auto list = agent.downloads().listDownloads();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ID, "newest");
    EXPECT_EQ(list[1].ID, "newer");
    EXPECT_EQ(list[2].ID, "older");
}

TEST(DownloadJobJson, KeysInOrderAndEmptyOnesLeftOut) {
    DownloadJob j;
    j.ID = "t1_5";
    j.Slug = "abc";
    j.Token = "t1";
    j.FileName = "a<b>&.txt";
    // Larger than 32 bits can hold (4,294,967,295 at most), so the size has to pass through as a
    // 64-bit number.
    j.FileSize = 5'000'000'000;
    j.Received = 42;
    j.Status = "downloading";
    j.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    std::string text = downloadJobJson(j);
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_NE(text.find(R"("file_name":"a\u003cb\u003e\u0026.txt")"), std::string::npos) << text;
    auto v = boost::json::parse(text).as_object();
    // A Boost.JSON object iterates in insertion order, so the keys come out as they stand in the
    // text.
    std::vector<std::string> keys;
    for (auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "token", "file_name", "file_size",
                                              "received", "status", "started_at"}));
    EXPECT_EQ(v["file_size"].as_int64(), 5'000'000'000);

    // Once filled, both keys appear between "status" and "started_at"; while empty they were left
    // out altogether.
    j.Error = "сбой";
    j.SavedPath = "/x/a.txt";
    v = boost::json::parse(downloadJobJson(j)).as_object();
    keys.clear();
    for (auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "token", "file_name", "file_size",
                                              "received", "status", "error", "saved_path",
                                              "started_at"}));
    EXPECT_EQ(v["error"].as_string(), "сбой");
}

}  // namespace
}  // namespace oskelo::test
