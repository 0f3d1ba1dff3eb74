// Server-list sync through the real binary: the silent pull before commands,
// `vorl server sync` and its report, and the --server override.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "support/config_files.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace {

using nlohmann::json;
using vorl::testsupport::ConfigPath;
using vorl::testsupport::CountRequests;
using vorl::testsupport::ReadConfig;
using vorl::testsupport::RunOptions;
using vorl::testsupport::RunResult;
using vorl::testsupport::RunVorl;
using vorl::testsupport::TempHome;
using vorl::testsupport::WriteConfig;

const RunOptions kPlain{.env = {{"NO_COLOR", "1"}}};

json entry(const std::string& name, const std::string& url) {
  return {{"id", "00000000-0000-4000-8000-000000000000"},
          {"name", name},
          {"url", url},
          {"addedAt", "2024-01-01T00:00:00Z"}};
}

// A home logged in to the stand-in (the active server).
json loggedInTo(vorl::test::PlatformStandin& s) {
  return {{"activeServer", s.HostPort()},
          {"servers",
           {{s.HostPort(),
             {{"url", s.URL()},
              {"accessToken", s.Token()},
              {"user", {{"login", "demo"}, {"name", nullptr}, {"email", nullptr}}}}}}}};
}

TEST(SilentPull, PullRuleEdgeCases) {
  vorl::test::PlatformStandin standin;
  TempHome home;
  json cfg = loggedInTo(standin);
  cfg["servers"]["mine.example"] = {{"url", "https://mine.example"}};
  WriteConfig(home, cfg);
  standin->SetUserConfigServers(json::array({
      entry("plain.example", "http://plain.example"),      // http: never pulled
      entry("mine.example", "https://elsewhere.example"),  // name taken locally: local wins
      entry("copy-of-mine", "https://mine.example/"),      // URL already local (trailing slash)
      entry("new.example", "https://new.example//"),       // pulled, URL kept as received
      entry("dup.example", "https://new.example"),         // same URL as the previous one: skipped
      entry("second.example", "https://second.example"),   // pulled
  }));

  auto r = RunVorl(home, {"whoami"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // silent

  auto got = ReadConfig(home);
  json want = cfg;
  want["servers"]["new.example"] = {{"url", "https://new.example//"}};
  want["servers"]["second.example"] = {{"url", "https://second.example"}};
  EXPECT_EQ(got, want);
}

// An entry is stored under its name, and `vorl login <name>` later stores a
// token in it: a name that is not the host of the entry's own URL would send
// that token to another server. Such entries are never pulled.
TEST(SilentPull, NeverAddsAnEntryNamedForAnotherHost) {
  vorl::test::PlatformStandin standin;
  TempHome home;
  json cfg = loggedInTo(standin);
  WriteConfig(home, cfg);
  standin->SetUserConfigServers(json::array({
      entry("victim.example", "https://attacker.example"),          // another host
      entry("victim2.example", "https://victim2.example.evil.io"),  // a longer host
      entry("victim3.example", "https://victim3.example@evil.io"),  // the name as user information
      entry("victim4.example", "https://evil.io@victim4.example"),  // user information before the name
      entry("victim5.example", "https://victim5.example:8443"),     // another port
      entry("ok.example:8443", "https://ok.example:8443/"),         // pulled: the host with its port
      entry("ok2.example", "https://ok2.example/platform"),         // pulled: a path does not change the host
  }));
  auto r = RunVorl(home, {"whoami"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  json want = cfg;
  want["servers"]["ok.example:8443"] = {{"url", "https://ok.example:8443/"}};
  want["servers"]["ok2.example"] = {{"url", "https://ok2.example/platform"}};
  EXPECT_EQ(ReadConfig(home), want);
}

TEST(SilentPull, NoOpWithoutAnAuthenticatedServer) {
  vorl::test::PlatformStandin standin;
  standin->SetUserConfigServers(json::array({entry("new.example", "https://new.example")}));
  struct Case {
    std::string name;
    std::optional<json> config;
  } cases[] = {
      {"no configuration", std::nullopt},
      {"active server without token", json{{"activeServer", standin.HostPort()},
                                           {"servers", {{standin.HostPort(), {{"url", standin.URL()}}}}}}},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.config) WriteConfig(home, *c.config);
    // logout needs no server, so its output is only its own.
    auto r = RunVorl(home, {"logout"}, kPlain);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out.find("sync"), std::string::npos) << c.name;
    if (c.config) {
      EXPECT_EQ(ReadConfig(home), *c.config) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(ConfigPath(home))) << c.name;
    }
  }
  EXPECT_EQ(CountRequests(standin, "GET", "/api/v1/user/config"), 0);
}

TEST(SilentPull, FailuresAreSilent) {
  vorl::test::PlatformStandin standin;
  standin->SetFailure("GET /api/v1/user/config", 500);
  TempHome home;
  WriteConfig(home, loggedInTo(standin));
  auto r = RunVorl(home, {"logout"}, kPlain);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Done! Logged out from " + standin.HostPort() + ".\n");
}

TEST(SilentPull, GoesToTheServerOverrideAndKeepsTheActiveServer) {
  vorl::test::PlatformStandin active, other;
  other->SetUserConfigServers(json::array({entry("pulled.example", "https://pulled.example")}));
  TempHome home;
  json cfg = loggedInTo(active);
  cfg["servers"][other.HostPort()] = {{"url", other.URL()}, {"accessToken", other.Token()}};
  WriteConfig(home, cfg);

  auto r = RunVorl(home, {"--server", other.HostPort(), "whoami"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountRequests(other, "GET", "/api/v1/user/config"), 1);
  EXPECT_EQ(CountRequests(active, "GET", "/api/v1/user/config"), 0);
  auto got = ReadConfig(home);
  EXPECT_EQ(got["activeServer"], active.HostPort());
  EXPECT_TRUE(got["servers"].contains("pulled.example"));
  // whoami names the configured active server, even when --server was used.
  EXPECT_NE(r.out.find("Server          " + active.HostPort()), std::string::npos) << r.out;
}

// ---- vorl server sync ------------------------------------------------------------

struct FileStamp {
  ino_t ino;
  timespec mtime;
};
FileStamp stamp(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

TEST(ServerSync, ReportsPushedAndPulledThenEverythingInSync) {
  vorl::test::PlatformStandin standin;
  TempHome home;
  json cfg = loggedInTo(standin);
  cfg["servers"]["b.example"] = {{"url", "https://b.example/"}};
  WriteConfig(home, cfg);
  standin->SetUserConfigServers(
      json::array({entry("b-remote", "https://b.example"),  // already known: not pushed
                   entry("c.example", "https://c.example")}));

  auto r = RunVorl(home, {"server", "sync"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  Pushed 1 server(s) to centralized config\n"
            "  Pulled 1 server(s) to local config\n"
            "Done! Sync complete.\n"
            "\nPulled servers don't have authentication yet. Run 'vorl login' on each to authenticate.\n");
  EXPECT_EQ(ReadConfig(home)["servers"]["c.example"], (json{{"url", "https://c.example"}}));

  // What was sent: every local server, trimmed, with fresh ids and times.
  auto put = standin->LastRequest("PUT", "/api/v1/user/config");
  ASSERT_TRUE(put.has_value());
  auto body = put->Json();
  EXPECT_EQ(body["version"], 1);
  std::set<std::string> urls;
  std::set<std::string> ids;
  for (const auto& e : body["servers"]) {
    urls.insert(e["url"].get<std::string>());
    ids.insert(e["id"].get<std::string>());
    EXPECT_EQ(e["addedAt"].get<std::string>().size() >= 20, true) << e.dump();
  }
  EXPECT_EQ(urls, (std::set<std::string>{standin.URL(), "https://b.example"}));
  EXPECT_EQ(ids.size(), 2u);

  // Second run: nothing to do, file untouched, yet the PUT is still sent.
  auto before = stamp(ConfigPath(home));
  auto content = ReadConfig(home);
  int puts = CountRequests(standin, "PUT", "/api/v1/user/config");
  auto again = RunVorl(home, {"server", "sync"}, kPlain);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Everything is in sync.\n");
  auto after = stamp(ConfigPath(home));
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(ReadConfig(home), content);
  EXPECT_EQ(CountRequests(standin, "PUT", "/api/v1/user/config"), puts + 1);
  auto body2 = standin->LastRequest("PUT", "/api/v1/user/config")->Json();
  for (const auto& e : body2["servers"]) EXPECT_EQ(ids.count(e["id"].get<std::string>()), 0u);
}

TEST(ServerSync, FailedRemoteReadCountsEverythingAsPushed) {
  vorl::test::PlatformStandin standin;
  standin->SetFailure("GET /api/v1/user/config", 500);
  TempHome home;
  WriteConfig(home, loggedInTo(standin));
  standin->SetUserConfigServers(json::array({entry(standin.HostPort(), standin.URL())}));
  auto r = RunVorl(home, {"server", "sync"}, kPlain);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  Pushed 1 server(s) to centralized config\nDone! Sync complete.\n");
}

TEST(ServerSync, Errors) {
  vorl::test::PlatformStandin standin;
  standin->SetFailure("PUT /api/v1/user/config", 500);
  struct Case {
    std::string name;
    std::optional<json> config;
    std::string errPrefix;
  } cases[] = {
      {"no configuration", std::nullopt, "Error: creating API client: loading host config: "},
      {"server fails the PUT", loggedInTo(standin),
       "Error: syncing with centralized config: API error (500): "},
      {"unreachable server",
       json{{"activeServer", "127.0.0.1:9"},
            {"servers", {{"127.0.0.1:9", {{"url", "http://127.0.0.1:9"}, {"accessToken", "t"}}}}}},
       "Error: syncing with centralized config: API error: "},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.config) WriteConfig(home, *c.config);
    auto r = RunVorl(home, {"server", "sync"}, kPlain);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
