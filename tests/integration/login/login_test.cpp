// vorl login, logout and whoami: the real binary in a private home against
// the platform stand-in on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/config_files.h"
#include "support/pty.h"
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

// One device-flow "second" lasts 1 ms in these runs (see login.cpp).
const std::map<std::string, std::string> kFast = {{"VORL_TEST_TIME_SCALE", "1"}, {"NO_COLOR", "1"}};

RunResult login(const TempHome& home, const std::string& arg) {
  return RunVorl(home, {"login", arg}, RunOptions{.env = kFast});
}

class Login : public ::testing::Test {
 protected:
  vorl::test::PlatformStandin standin;
  TempHome home;
  std::string host = standin.HostPort();
};

TEST_F(Login, DeviceFlowApprovedAfterPollsStoresTokenAndUser) {
  standin->SetApproveAfter(2);
  auto r = login(home, standin.URL());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Open:  " + standin.URL() + "/login/device\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Code:  "), std::string::npos);
  EXPECT_NE(r.out.find("Success! Logged in as demo on " + host + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CountRequests(standin, "POST", "/api/v1/auth/token"), 3);  // two pending, then success

  json want = {{"activeServer", host},
               {"servers",
                {{host,
                  {{"url", standin.URL()},
                   {"accessToken", standin.Token()},
                   {"user", {{"login", "demo"}, {"name", "Demo User"}, {"email", "demo@example.com"}}}}}}}};
  EXPECT_EQ(ReadConfig(home), want);

  // The new server was pushed to the synchronised list.
  auto put = standin->LastRequest("PUT", "/api/v1/user/config");
  ASSERT_TRUE(put.has_value());
  auto body = put->Json();
  EXPECT_EQ(body["version"], 1);
  ASSERT_EQ(body["servers"].size(), 1u);
  EXPECT_EQ(body["servers"][0]["name"], host);
  EXPECT_EQ(body["servers"][0]["url"], standin.URL());
  EXPECT_FALSE(body.contains("removedUrls"));
}

TEST_F(Login, OutcomesThatFail) {
  struct Case {
    std::string outcome, message;
  } cases[] = {
      {"expired", "Authentication request expired. Please try again."},
      {"denied", "Authentication request was denied."},
  };
  for (const auto& c : cases) {
    TempHome h;
    standin->SetDeviceOutcome(c.outcome);
    standin->SetApproveAfter(1);
    auto r = login(h, standin.URL());
    EXPECT_EQ(r.status, 1) << c.outcome;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.outcome;
    // The server is registered and active, without a token.
    auto cfg = ReadConfig(h);
    EXPECT_EQ(cfg["activeServer"], host);
    EXPECT_FALSE(cfg["servers"][host].contains("accessToken")) << cfg.dump();
  }
}

TEST_F(Login, DeviceFlowStartFailureIsTheError) {
  standin->SetFailure("POST /api/v1/auth/device", 500);
  auto r = login(home, standin.URL());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: API error (500): injected failure\n");
}

TEST_F(Login, HttpsURLWithPortAndPathIsStoredWithoutThePath) {
  // The flow itself fails (the stand-in speaks plain http), but the server
  // entry is written first.
  auto r = login(home, "https://" + host + "/some/path?x=1");
  EXPECT_EQ(r.status, 1);
  auto cfg = ReadConfig(home);
  EXPECT_EQ(cfg["activeServer"], host);
  EXPECT_EQ(cfg["servers"][host]["url"], "https://" + host);
}

TEST_F(Login, ExistingEntryKeepsItsURLAndOtherServers) {
  WriteConfig(home, {{"activeServer", "other.example"},
                     {"servers",
                      {{"other.example", {{"url", "https://other.example"}, {"accessToken", "keep"}}},
                       {host, {{"url", standin.URL() + "/"}}}}}});
  auto r = login(home, host);  // a bare host would mean https; the stored URL wins for the client
  (void)r;
  auto cfg = ReadConfig(home);
  EXPECT_EQ(cfg["activeServer"], host);
  EXPECT_EQ(cfg["servers"][host]["url"], standin.URL() + "/");
  EXPECT_EQ(cfg["servers"]["other.example"]["accessToken"], "keep");
}

// An entry can hold a URL of another server (stale, or pulled in by a sync
// under a colliding name). Logging in binds the token to the server that
// issued it: the entry's URL becomes the one logged in to, and the other
// server never sees the token.
TEST_F(Login, TokenIsBoundToTheServerThatIssuedIt) {
  vorl::test::PlatformStandin foreign;
  WriteConfig(home, {{"activeServer", host}, {"servers", {{host, {{"url", foreign.URL()}}}}}});
  auto r = login(home, standin.URL());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto cfg = ReadConfig(home);
  EXPECT_EQ(cfg["servers"][host]["url"], standin.URL());
  EXPECT_EQ(cfg["servers"][host]["accessToken"], standin.Token());

  auto list = RunVorl(home, {"list"}, RunOptions{.env = kFast});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(CountRequests(standin, "GET", "/api/v1/vorls"), 1);
  for (const auto& req : foreign->Requests())
    EXPECT_FALSE(req.HasHeader("authorization")) << req.method << " " << req.target;
  // The synchronised list learns the URL the token came from.
  auto put = standin->LastRequest("PUT", "/api/v1/user/config");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Json()["servers"][0]["url"], standin.URL());
}

TEST_F(Login, PrivateEmailWithoutTerminalStoresNoEmail) {
  standin->SetUserEmail(std::nullopt);
  auto r = login(home, standin.URL());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nYour GitHub email is private.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nSuccess! Logged in as demo on " + host + "\n"), std::string::npos) << r.out;
  auto user = ReadConfig(home)["servers"][host]["user"];
  EXPECT_EQ(user, (json{{"login", "demo"}, {"name", "Demo User"}, {"email", nullptr}}));
}

vorl::testsupport::PtyOptions ptyLogin(const TempHome& home, const std::string& arg) {
  auto env = home.Env(kFast);
  return {.argv = {VORL_BIN, "login", arg}, .env = env, .rows = 24, .cols = 100, .cwd = ""};
}

TEST_F(Login, PrivateEmailIsAskedOnATerminal) {
  standin->SetUserEmail(std::nullopt);
  vorl::testsupport::PtyProcess p(ptyLogin(home, standin.URL()));
  ASSERT_TRUE(p.WaitFor("Enter your email (for git commits):")) << p.Text();
  p.Write("me@example.com\r");
  ASSERT_EQ(p.Wait(), 0) << p.Text();
  EXPECT_NE(p.Text().find("Your GitHub email is private."), std::string::npos);
  EXPECT_NE(p.Text().find("Success! Logged in as demo on " + host), std::string::npos) << p.Text();
  EXPECT_EQ(ReadConfig(home)["servers"][host]["user"]["email"], "me@example.com");
}

TEST_F(Login, QWhileWaitingLeavesServerActiveWithoutToken) {
  standin->SetApproveAfter(1000000);
  vorl::testsupport::PtyProcess p(ptyLogin(home, standin.URL()));
  ASSERT_TRUE(p.WaitFor("Press q to cancel")) << p.Text();
  EXPECT_TRUE(p.WaitFor("Code:  "));
  p.Write("q");
  ASSERT_EQ(p.Wait(), 0) << p.Text();
  auto cfg = ReadConfig(home);
  EXPECT_EQ(cfg["activeServer"], host);
  EXPECT_FALSE(cfg["servers"][host].contains("accessToken"));

  auto who = RunVorl(home, {"whoami"}, RunOptions{.env = kFast});
  EXPECT_EQ(who.status, 1);
  EXPECT_EQ(who.err, "Error: not authenticated on " + host + ". Run 'vorl login' to authenticate\n");
}

// ---- logout and whoami --------------------------------------------------------

json loggedIn(const std::string& host, const std::string& url, const std::string& token, json user) {
  return {{"activeServer", host},
          {"servers", {{host, {{"url", url}, {"accessToken", token}, {"user", user}}}}}};
}

TEST(Logout, Variants) {
  struct Case {
    std::string name;
    std::optional<json> config;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"no configuration", std::nullopt, {"logout"}, "No active server configured.\n"},
      {"no active server",
       json{{"activeServer", ""}, {"servers", json::object()}},
       {"logout"},
       "No active server configured.\n"},
      {"not authenticated",
       json{{"activeServer", "a.example"}, {"servers", {{"a.example", {{"url", "https://a.example"}}}}}},
       {"logout"},
       " Not authenticated on a.example.\n"},
      {"authenticated",
       loggedIn("a.example", "https://a.example", "t", {{"login", "x"}}),
       {"logout"},
       "Done! Logged out from a.example.\n"},
      {"all",
       loggedIn("a.example", "https://a.example", "t", {{"login", "x"}}),
       {"logout", "--all"},
       "Logged out from all servers.\n"},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.config) WriteConfig(home, *c.config);
    auto r = RunVorl(home, c.args, RunOptions{.env = kFast});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    if (c.name == "authenticated" || c.name == "all") {
      auto server = ReadConfig(home)["servers"]["a.example"];
      EXPECT_EQ(server, (json{{"url", "https://a.example"}})) << c.name;
    }
    if (c.name == "no configuration") {
      EXPECT_FALSE(std::filesystem::exists(ConfigPath(home)));
    }
  }
}

TEST(Logout, AllClearsEveryServer) {
  TempHome home;
  WriteConfig(home, {{"activeServer", "a"},
                     {"servers",
                      {{"a", {{"url", "https://a"}, {"accessToken", "1"}}},
                       {"b", {{"url", "https://b"}, {"accessToken", "2"}, {"user", {{"login", "u"}}}}}}}});
  auto r = RunVorl(home, {"logout", "--all"}, RunOptions{.env = kFast});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cfg = ReadConfig(home);
  EXPECT_EQ(cfg["servers"], (json{{"a", {{"url", "https://a"}}}, {"b", {{"url", "https://b"}}}}));
  EXPECT_EQ(cfg["activeServer"], "a");
}

TEST(Whoami, PrintsUserAndActiveServer) {
  struct Case {
    std::optional<std::string> name, email;
    std::string userLines;
  } cases[] = {
      {"Demo User", "demo@example.com", "demo\nDemo User\ndemo@example.com\n"},
      {std::nullopt, std::nullopt, "demo\n"},
      {"", "", "demo\n"},
  };
  for (const auto& c : cases) {
    auto opts = vorl::test::PlatformStandin::DefaultOptions();
    opts.userName = c.name;
    opts.userEmail = c.email;
    vorl::test::PlatformStandin s(opts);
    TempHome home;
    WriteConfig(home, loggedIn(s.HostPort(), s.URL(), s.Token(), {{"login", "demo"}}));
    auto r = RunVorl(home, {"whoami"}, RunOptions{.env = kFast});
    ASSERT_EQ(r.status, 0) << r.err;
    // "Server" padded to the 14-cell key block, then two spaces.
    EXPECT_EQ(r.out, c.userLines + "Server          " + s.HostPort() + "\n");
  }
}

TEST(Whoami, WithoutConfigurationFails) {
  TempHome home;
  auto r = RunVorl(home, {"whoami"}, RunOptions{.env = kFast});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: loading host config: ", 0), 0u) << r.err;
}

}  // namespace
