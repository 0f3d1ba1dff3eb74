// The platform stand-in itself: the executable's flags and first output line,
// its control routes, and the life cycles tests of other commands rely on.
#include "support/standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "api/globals.h"

namespace vorl::api {
namespace {

using nlohmann::json;

class StandinTest : public ::testing::Test {
 protected:
  // The version verdict is shared by the whole process, so it is cleared before and after each
  // test; a mismatch left behind would fail later calls. Warnings are swallowed because no test
  // here looks at them.
  void SetUp() override {
    saved_ = ClientVersion();
    SetClientVersion("0.22.2");
    ResetVersionCheckForTesting();
    SetWarningSink([](std::string_view) {});
  }
  void TearDown() override {
    SetWarningSink(nullptr);
    ResetVersionCheckForTesting();
    SetClientVersion(saved_);
  }
  std::string saved_;
};

TEST_F(StandinTest, ExecutableHonoursItsFlags) {
  if (!std::filesystem::exists(VORL_STANDIN_BIN)) GTEST_SKIP() << "platform-standin not built";
  // Each flag is checked by its effect below. Server version 0.22.7 differs from the client's
  // 0.22.2 in the patch number alone, so the version check stays out of the way.
  test::StandinProcess proc({"--demo", "--approve-after", "2", "--token", "T0k", "--server-version", "0.22.7",
                             "--fail", "GET /api/v1/tiers=418", "--create-delay-ms", "0"});
  ASSERT_FALSE(proc.URL().empty());
  EXPECT_TRUE(proc.URL().starts_with("http://127.0.0.1:"));

  Client anon(proc.URL(), "");
  auto dc = anon.StartDeviceFlow();
  ASSERT_TRUE(dc) << dc.error().message();
  std::vector<std::string> statuses;
  // With --approve-after 2 the first two polls are pending and the third brings the token, so
  // three rounds show the whole sequence.
  for (int i = 0; i < 3; ++i) {
    auto p = anon.PollForToken(dc->DeviceCode);
    ASSERT_TRUE(p) << p.error().message();
    statuses.push_back(p->Status);
    if (p->Status == "success") {
      EXPECT_EQ(p->AccessToken, "T0k");
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "pending", "success"}));

  Client c(proc.URL(), "T0k");
  auto list = c.ListVorls();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Data.size(), 4u);
  auto tiers = c.ListTiers();
  ASSERT_FALSE(tiers);
  EXPECT_EQ(tiers.error().As<ApiError>()->StatusCode, 418);
  auto wrong = Client(proc.URL(), "other").ListVorls();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().As<ApiError>()->StatusCode, 401);

  // A plain HTTP client shows the raw header and body, which the typed calls do not hand out.
  httplib::Client http(proc.URL());
  auto health = http.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->get_header_value("X-Vorl-Server-Version"), "0.22.7");
  EXPECT_EQ(json::parse(health->body), json::parse(R"({"data":{"status":"ok","version":"0.22.7"}})"));
  auto info = http.Get("/api/v1/apps/info");
  ASSERT_TRUE(info);
  auto infoJson = json::parse(info->body);
  // This version is independent of the flag: it stays 0.22.2 while the health route reports
  // 0.22.7.
  EXPECT_EQ(infoJson["version"], "0.22.2");
  EXPECT_FALSE(infoJson["installCommand"].get<std::string>().empty());
}

TEST_F(StandinTest, ControlRoutesChangeKnobsAndState) {
  test::PlatformStandin standin;
  httplib::Client http(standin.URL());
  // Two knobs are set together, a 1.0.0 server version and a 502 for auth/me. The first GetMe()
  // below must report the mismatch, which shows that the version check comes before the error
  // status.
  auto knobs = http.Post(
      "/_standin/knobs",
      R"({"serverVersion":"1.0.0","fail":{"/api/v1/auth/me":{"status":502,"body":"<html>bad gateway</html>"}}})",
      "application/json");
  ASSERT_TRUE(knobs);
  ASSERT_EQ(knobs->status, 200);
  auto added = http.Post("/_standin/vorls", R"({"name":"svc-1","githubRepo":"svc","status":"stopped"})",
                         "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201);
  std::string id = json::parse(added->body)["id"];

  Client c(standin.URL(), standin.Token());
  auto me = c.GetMe();
  ASSERT_FALSE(me);
  EXPECT_NE(me.error().As<VersionMismatchError>(), nullptr);

  // The remembered mismatch has to be cleared before the 502 can be seen. The second post names
  // just serverVersion, and the failure set earlier stays in force.
  ResetVersionCheckForTesting();
  ASSERT_TRUE(http.Post("/_standin/knobs", R"({"serverVersion":""})", "application/json"));
  me = c.GetMe();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), "API error (502): <html>bad gateway</html>");

  auto status = http.Post("/_standin/vorls/" + id + "/status", R"({"status":"error"})", "application/json");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200);
  auto v = c.GetVorl(id);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Status, "error");

  // Starting is accepted from the error status set just above.
  ASSERT_TRUE(c.VorlAction(id, "start"));
  auto ports = http.Put("/_standin/vorls/" + id + "/ports", R"([{"port":8080,"process":"python3"}])",
                        "application/json");
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->status, 200);
  auto listed = c.ListPorts(id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ListeningPort>{{8080, "python3"}}));

  auto log = http.Get("/_standin/requests");
  ASSERT_TRUE(log);
  // A lower bound is enough: the typed client alone has made five calls by now.
  EXPECT_GE(json::parse(log->body).size(), 4u);
}

TEST_F(StandinTest, CreatingTurnsRunningAfterTheDelayAndFilesNeedARunningVorl) {
  auto opts = test::PlatformStandin::DefaultOptions();
  // An hour keeps the vorl in creating for the whole first half, however slow the machine is.
  opts.createDelay = std::chrono::hours(1);
  test::PlatformStandin standin(opts);
  Client c(standin.URL(), standin.Token());
  CreateVorlOptions o;
  o.GithubRepo = "slow";
  auto v = c.CreateVorl(o);
  ASSERT_TRUE(v) << v.error().message();
  auto d = c.GetVorl(v->ID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "creating");
  auto push = c.PushFiles(v->ID, {{"a.txt", "YQ==", ""}});
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().As<ApiError>()->StatusCode, 409);

  standin->SetCreateDelay(std::chrono::milliseconds(0));
  // With the delay now zero, putting the vorl back into creating is enough for the next read to
  // show it running.
  ASSERT_TRUE(standin->SetVorlStatus(v->ID, "creating"));
  d = c.GetVorl(v->ID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "running");

  // One bad file does not fail the call; the outcome is given per file. The relative a.txt lands
  // under /home/vorl, YQ== decodes to the single letter a, and the empty mode becomes 0644.
  push = c.PushFiles(v->ID, {{"a.txt", "YQ==", ""}, {"/bad", "not base64!", ""}});
  ASSERT_TRUE(push) << push.error().message();
  EXPECT_EQ(push->FilesSucceeded, 1);
  EXPECT_EQ(push->FilesFailed, 1);
  EXPECT_EQ(push->Results[0].FullPath, "/home/vorl/a.txt");
  EXPECT_EQ(standin->GetFile(v->ID, "/home/vorl/a.txt"),
            std::make_pair(std::string("a"), std::string("0644")));
}

TEST_F(StandinTest, OneClientFromSeveralThreads) {
  auto opts = test::PlatformStandin::DefaultOptions();
  opts.demo = true;
  test::PlatformStandin standin(opts);
  Client shared(standin.URL(), standin.Token());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with ten calls each must give 40 good answers, and a failed call or a wrong
      // list length lowers the count.
      for (int i = 0; i < 10; ++i)
        if (auto r = shared.ListAllPorts(); r && r->size() == 1) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST_F(StandinTest, UserConfigMergesAndRejectsNullServers) {
  test::PlatformStandin standin;
  Client c(standin.URL(), standin.Token());
  ServerEntry a{"1", "a", "https://a.example.com", "t"}, b{"2", "b", "https://b.example.com/", "t"};
  ASSERT_TRUE(c.PutUserConfig(1, {a}, {}));
  // The second put adds to the first instead of replacing it. The entry a2 has the URL of a apart
  // from the slash, so it is folded into the stored entry, which keeps its name and its place
  // ahead of b.
  auto merged = c.PutUserConfig(1, {b, ServerEntry{"3", "a2", "https://a.example.com/", "t"}}, {});
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->Servers.size(), 2u) << "the same URL with a trailing slash is one server";
  EXPECT_EQ(merged->Servers[0].Name, "a");
  EXPECT_EQ(merged->Servers[1].Name, "b");

  httplib::Client http(standin.URL());
  httplib::Headers auth{{"Authorization", "Bearer " + standin.Token()}};
  // The typed call takes a list and has no way to say null, so this request is written by hand
  // with its own Authorization header.
  auto res = http.Put("/api/v1/user/config", auth, R"({"version":1,"servers":null})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

}  // namespace
}  // namespace vorl::api
