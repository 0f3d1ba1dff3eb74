// A token from the environment (VORL_TOKEN with VORL_SERVER): commands run
// without a configuration file or a login, write no configuration, and the
// token reaches only the server it names, whatever else is configured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/config_files.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vorl::testsupport::ReadConfig;
using vorl::testsupport::RunOptions;
using vorl::testsupport::RunResult;
using vorl::testsupport::RunVorl;
using vorl::testsupport::TempHome;
using vorl::testsupport::WriteConfig;

constexpr const char* kEnvToken = "env-secret-7f3a9c";

standin::Options tokenServer() {
  auto o = vorl::test::PlatformStandin::DefaultOptions();
  o.token = kEnvToken;
  return o;
}

class EnvToken : public ::testing::Test {
 protected:
  EnvToken() { issuer->AddVorl({.name = "ci-vorl-0001", .repo = "ci"}); }

  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"NO_COLOR", "1"},
                                              {"VORL_NO_UPDATE_NOTIFIER", "1"},
                                              {"VORL_TOKEN", kEnvToken},
                                              {"VORL_SERVER", issuer.URL()}};
    for (auto& [k, v] : extra) env[k] = v;
    auto r = RunVorl(home, args, RunOptions{.env = env});
    // Whatever happens, the token is never shown.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kEnvToken))) << ::testing::PrintToString(args);
    return r;
  }

  // Every request `s` received that carried the environment's token.
  static int withEnvToken(vorl::test::PlatformStandin& s) {
    int n = 0;
    for (const auto& r : s->Requests())
      if (r.Header("authorization").find(kEnvToken) != std::string::npos) ++n;
    return n;
  }

  vorl::test::PlatformStandin issuer{tokenServer()};
  TempHome home;
};

TEST_F(EnvToken, WorksWithoutAConfigurationAndWritesNone) {
  auto list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("ci-vorl-0001"));

  auto who = run({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out,
            "demo\nDemo User\ndemo@example.com\n"
            "Server          " +
                issuer.HostPort() +
                "\n"
                "Token           VORL_TOKEN and VORL_SERVER from the environment\n");

  auto all = run({"list", "--all-servers", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(json::parse(all.out).at(0).at("server"), issuer.HostPort());

  EXPECT_FALSE(fs::exists(home.ConfigHome() + "/vorl")) << "a configuration directory was made";
  EXPECT_GE(withEnvToken(issuer), 3);
  // No server-list sync ran: it would write what it pulls into the configuration.
  EXPECT_EQ(vorl::testsupport::CountRequests(issuer, "GET", "/api/v1/user/config"), 0);
}

// Another server is configured and active: it keeps receiving its own
// stored token when named, and never the environment's.
TEST_F(EnvToken, AnotherConfiguredServerNeverReceivesIt) {
  vorl::test::PlatformStandin other;
  other->AddVorl({.name = "mine-0002", .repo = "mine"});
  WriteConfig(home, vorl::testsupport::LoggedInConfig(other));
  const json before = ReadConfig(home);

  auto list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("ci-vorl-0001"));  // the environment wins over the active server
  EXPECT_THAT(list.out, Not(HasSubstr("mine-0002")));

  auto named = run({"--server", other.HostPort(), "list"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_THAT(named.out, HasSubstr("mine-0002"));

  auto all = run({"list", "--all-servers"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, HasSubstr("ci-vorl-0001"));
  EXPECT_THAT(all.out, HasSubstr("mine-0002"));

  for (const auto& cmd : std::vector<std::vector<std::string>>{{"whoami"}, {"describe", "ci-vorl-0001"}})
    EXPECT_EQ(run(cmd).status, 0) << cmd[0];

  EXPECT_FALSE(other->Requests().empty());
  EXPECT_EQ(withEnvToken(other), 0);
  EXPECT_GE(withEnvToken(issuer), 5);
  EXPECT_EQ(ReadConfig(home), before);
}

TEST_F(EnvToken, HalfTheVariablesIsAnError) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string wantErr;
  };
  const Case cases[] = {
      {{{"VORL_SERVER", ""}},
       "Error: VORL_TOKEN is set but VORL_SERVER is not: set VORL_SERVER to the URL of the server that "
       "issued the token\n"},
      {{{"VORL_TOKEN", ""}},
       "Error: VORL_SERVER is set but VORL_TOKEN is not: set both, or neither to use the logins in the "
       "configuration\n"},
  };
  WriteConfig(home, vorl::testsupport::LoggedInConfig(issuer));  // a login would work; it is not used
  for (const auto& c : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"whoami"}}) {
      issuer->ClearRequests();
      auto r = run(args, c.env);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err, c.wantErr) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(issuer->Requests().empty()) << args[0];
    }
  }
}

TEST_F(EnvToken, ARefusedTokenIsReportedWithoutShowingIt) {
  issuer->SetToken("rotated");
  auto r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("API error (401)"));
}

}  // namespace
