#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "cmd/server_update_exec.h"
#include "core/fs.h"
#include "provision/table.h"
#include "support/fake_remote_runner.h"
#include "support/health_server.h"
#include "support/release_standin.h"
#include "support/sshd.h"
#include "ui/style.h"

namespace vorl::cmd {
namespace {

using sshtest::FakeCall;
using sshtest::FakeRemoteRunner;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HealthOK;

ssh::CommandOutput says(std::string out) { return {std::move(out), "", 0}; }
ssh::CommandOutput exits(int code, std::string err = "") { return {"", std::move(err), code}; }

struct NoColor {
  ui::ColorMode old = ui::ActiveColorMode();
  NoColor() { ui::SetColorMode(ui::ColorMode::None); }
  ~NoColor() { ui::SetColorMode(old); }
};

TEST(ServerUpdate, EnvFileValue) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "A=1\nGITHUB_APP_CLIENT_ID=Iv1.abc\n", "Iv1.abc"},
      {"surrounding space", "  GITHUB_APP_CLIENT_ID=  Iv1.abc \r\n", "Iv1.abc"},
      {"the first of two", "GITHUB_APP_CLIENT_ID=one\nGITHUB_APP_CLIENT_ID=two\n", "one"},
      {"split at the first =", "GITHUB_APP_CLIENT_ID=a=b\n", "a=b"},
      {"empty value", "GITHUB_APP_CLIENT_ID=\n", ""},
      {"a longer name is another variable", "NUXT_GITHUB_APP_CLIENT_ID=x\n", std::nullopt},
      {"commented out", "# GITHUB_APP_CLIENT_ID=x\n", std::nullopt},
      {"missing", "GITHUB_APP_ID=1\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(envFileValue(c.text, "GITHUB_APP_CLIENT_ID"), c.want) << c.name;
}

TEST(ServerUpdate, ValidPlatformHost) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"vorl.example.com", true},
      {"box.tail1234.ts.net", true},
      {"vorl.example.com:8443", true},
      {"localhost", true},
      {"", false},
      {"vorl.example.com:", false},
      {"vorl.example.com:0", false},
      {"vorl.example.com:65536", false},
      {"vorl.example.com:44x", false},
      {"-bad.example.com", false},
      {"vorl.example.com/evil", false},
      {"vorl.example.com' && rm -rf ~ '", false},
      {"user@vorl.example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validPlatformHost(c.host), c.want) << c.host;
}

TEST(ServerUpdate, HealthReportsVersion) {
  struct Case {
    const char* name;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"ok with the version", HealthOK("2.0.0"), true},
      {"surrounding white space", "\n " + HealthOK("2.0.0") + "\n", true},
      {"the old version", HealthOK("1.0.0"), false},
      {"a tag is not the version", HealthOK("v2.0.0"), false},
      {"a longer version", HealthOK("2.0.0-rc.1"), false},
      {"not ok", R"({"data":{"status":"starting","version":"2.0.0"}})", false},
      {"no data", R"({"status":"ok","version":"2.0.0"})", false},
      {"version as a number", R"({"data":{"status":"ok","version":2}})", false},
      {"not JSON", "<html>502 Bad Gateway</html>", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(provision::HealthReportsVersion(c.body, "2.0.0"), c.want) << c.name;
}

TEST(ServerUpdate, ReadServerCredentials) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMII...\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> key, env;
    std::string wantErr;  // empty: success
    std::string wantClient, wantHost;
  };
  const Case cases[] = {
      {"both files", key, "GITHUB_APP_CLIENT_ID=Iv1.abc\nVORL_PLATFORM_HOST=vorl.example.com\n", "",
       "Iv1.abc", "vorl.example.com"},
      {"no platform host", key, "GITHUB_APP_CLIENT_ID=Iv1.abc\n", "", "Iv1.abc", ""},
      {"no key", std::nullopt, "GITHUB_APP_CLIENT_ID=Iv1.abc\n",
       "could not read GitHub App private key from server", "", ""},
      {"no environment file", key, std::nullopt, "could not read server .env file", "", ""},
      {"empty client id", key, "GITHUB_APP_CLIENT_ID=\n", "GITHUB_APP_CLIENT_ID not found in server .env", "",
       ""},
      {"a platform host that is no host name", key,
       "GITHUB_APP_CLIENT_ID=Iv1.abc\nVORL_PLATFORM_HOST=x' ; touch /tmp/p '\n", "invalid VORL_PLATFORM_HOST",
       "", ""},
  };
  for (const Case& c : cases) {
    FakeRemoteRunner fake;
    if (c.key) fake.SetFile(kServerKeyPath, *c.key);
    if (c.env) fake.SetFile(kServerEnvPath, *c.env);
    auto got = readServerCredentials(core::Context::Background(), fake);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantErr)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->privateKey, key) << c.name;
    EXPECT_EQ(got->clientID, c.wantClient) << c.name;
    EXPECT_EQ(got->platformHost, c.wantHost) << c.name;
  }
}

TEST(ServerUpdate, ReadRemoteVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> versionJson, packageJson;
    std::string want;
  };
  const Case cases[] = {
      {"version.json first", R"({"version":"1.2.0"})", R"({"version":"1.1.0"})", "1.2.0"},
      {"empty version in version.json", R"({"version":""})", R"({"version":"1.1.0"})", "1.1.0"},
      {"version.json not JSON", "garbage", R"({"version":"1.1.0"})", "1.1.0"},
      {"only package.json", std::nullopt, R"({"name":"vorl","version":"1.1.0"})", "1.1.0"},
      {"package.json without a version", std::nullopt, R"({"name":"vorl"})", ""},
      {"neither", std::nullopt, std::nullopt, "unknown"},
      {"package.json not JSON", std::nullopt, "{", "unknown"},
  };
  for (const Case& c : cases) {
    FakeRemoteRunner fake;
    if (c.versionJson) fake.SetFile("/opt/vorl/version.json", *c.versionJson);
    if (c.packageJson) fake.SetFile("/opt/vorl/package.json", *c.packageJson);
    EXPECT_EQ(readRemoteVersion(core::Context::Background(), fake), c.want) << c.name;
  }
}

// Without a terminal only a dry run of a named server runs; everything else
// ends before any connection is tried (no ssh on PATH here: an attempt would
// fail with another error).
TEST(ServerUpdate, WithoutATerminalOnlyANamedDryRunGoesAhead) {
  sshtest::TempHome home;
  sshtest::TempDir emptyBin("vorl-no-ssh-");
  home.Set("PATH", emptyBin.path());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool dryRun;
    std::string version, wantErr;
  };
  const Case cases[] = {
      {"update", {"vorl.example.com"}, false, "", "needs a terminal"},
      {"dry run without a server", {}, true, "", "needs a terminal"},
      {"dry run of a named server", {"vorl.example.com"}, true, "v0.3.0", "SSH connection failed"},
      // A tag is a path segment of the release service's URLs.
      {"a tag with a slash", {"vorl.example.com"}, true, "v1/../../x", "invalid --version \"v1/../../x\""},
      {"a tag with a space", {"vorl.example.com"}, true, "1.0 beta", "invalid --version"},
      {"only the prefix", {"vorl.example.com"}, true, "v", "invalid --version"},
  };
  for (const Case& c : cases) {
    std::string out;
    core::Output captured([&](std::string_view s) { out += s; }, [&](std::string_view s) { out += s; });
    auto st =
        runServerUpdate(captured, c.args, {.dryRun = c.dryRun, .verbose = false, .version = c.version}, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.wantErr)) << c.name;
    if (c.wantErr != "SSH connection failed") {
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

// The executor against a scripted host: a release from a loopback stand-in,
// answers for the restart and the health probes.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    tarball = "not really a tarball";
    srv.Set("/v2.0.0/vorl-v2.0.0.tar.gz", tarball);
    srv.Set("/v2.0.0/vorl-v2.0.0.tar.gz.sha256", testsupport::ReleaseStandin::Sha256Hex(tarball) + "\n");
    srv.Set("/events", "");
    env.releasesBaseURL = srv.BaseURL();
    env.healthFirstWait = std::chrono::nanoseconds(0);
    env.healthInterval = std::chrono::nanoseconds(0);
    env.healthProbes = 4;
    env.runningVersion = "dev";  // the CLI's own update has nothing to do
    resetHost();
  }

  // A fresh scripted host that asks for no reboot.
  void resetHost() {
    host = std::make_unique<FakeRemoteRunner>();
    host->On("test -f /var/run/reboot-required", exits(1));
  }

  core::Status run(bool deploy, std::string password = "", bool repair = false) {
    const core::Context ctx;
    updateRun r{.ctx = ctx,
                .runner = *host,
                .host = "203.0.113.10",
                .healthHost = "vorl.example.com",
                .tarballURL = srv.BaseURL() + "/v2.0.0/vorl-v2.0.0.tar.gz",
                .checksumURL = srv.BaseURL() + "/v2.0.0/vorl-v2.0.0.tar.gz.sha256",
                .verbose = false,
                .releaseToken = "tok",
                .release = {.Version = "2.0.0", .Tag = "v2.0.0"},
                .installedVersion = "1.0.0",
                .deploy = deploy,
                .password = std::move(password),
                .repairSubuid = repair,
                .out = captured,
                .env = env};
    return executeUpdate(r);
  }

  std::vector<std::string> probes() const {
    std::vector<std::string> v;
    for (const auto& c : host->Commands())
      if (c.starts_with("curl ")) v.push_back(c);
    return v;
  }

  std::string log() const {
    std::string text;
    const std::string dir = home.home() + "/.local/state/vorl/logs/servers/203.0.113.10";
    for (const auto& e : std::filesystem::directory_iterator(dir))
      text += core::ReadFile(e.path()).value_or("");
    return text;
  }

  static constexpr const char* kProbe =
      "curl -sf --max-time 5 'https://vorl.example.com/api/v1/health' 2>/dev/null";
  NoColor noColor;
  sshtest::TempHome home;
  testsupport::ReleaseStandin srv;
  std::string tarball;
  updateEnv env;
  std::unique_ptr<FakeRemoteRunner> host;
  std::string out;
  core::Output captured{[this](std::string_view s) { out += s; }, [this](std::string_view s) { out += s; }};
};

TEST_F(Executor, WaitsForTheNewVersionByThePlatformName) {
  struct Case {
    const char* name;
    std::vector<ssh::CommandOutput> answers;  // one per probe, the last repeated
    size_t wantProbes;
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"new version at once", {says(HealthOK("2.0.0"))}, 1, ""},
      {"old version twice, then the new one",
       {says(HealthOK("1.0.0")), says(HealthOK("1.0.0")), says(HealthOK("2.0.0"))},
       3,
       ""},
      {"the old version throughout",
       {says(HealthOK("1.0.0"))},
       4,
       "health endpoint not responding with version 2.0.0 after"},
      {"not answering", {exits(7)}, 4, "health endpoint not responding with version 2.0.0"},
      {"the new version but not ok",
       {says(R"({"data":{"status":"degraded","version":"2.0.0"}})")},
       4,
       "health endpoint not responding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetHost();
    for (size_t i = 0; i + 1 < c.answers.size(); ++i) host->On(kProbe, c.answers[i], 1);
    host->On(kProbe, c.answers.back());
    out.clear();
    auto st = run(true);
    EXPECT_EQ(probes(), std::vector<std::string>(c.wantProbes, kProbe));
    EXPECT_THAT(host->Commands(),
                Contains("XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user restart vorl"));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_THAT(out, HasSubstr("Vorl Server updated to 2.0.0"));
      EXPECT_THAT(out, HasSubstr("Vorl CLI updated to 2.0.0"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.wantErr));
      // The previous build is put back and restarted: the restart runs
      // once for the new release and once for the old one.
      EXPECT_THAT(
          st.error().message(),
          HasSubstr("did not come up healthy, so the previous release (1.0.0) was put back and restarted"));
      const auto cmds = host->Commands();
      EXPECT_EQ(std::count(cmds.begin(), cmds.end(),
                           "XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user restart vorl"),
                2);
      EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const std::string& cmd) {
        return cmd.find(".release-previous") != std::string::npos && cmd.find("mv ") != std::string::npos &&
               cmd.find("[ -d ") != std::string::npos;
      })) << "the previous build was not put back";
      EXPECT_THAT(out, Not(HasSubstr("Vorl Server updated")));
    }
  }
  EXPECT_EQ(srv.Requests("/events"), 2) << "one usage event per successful update";
}

TEST_F(Executor, AFailedStepSaysWhatTheServerRunsNow) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantErr, wantNow;
    bool restarted;
  };
  const Case cases[] = {
      {"checksum mismatch",
       [&] { srv.Set("/v2.0.0/vorl-v2.0.0.tar.gz.sha256", std::string(64, 'a') + "\n"); },
       "checksum mismatch", "The server still runs its previous release (1.0.0)", false},
      {"release missing", [&] { srv.Set("/v2.0.0/vorl-v2.0.0.tar.gz", "", 404); },
       "downloading release tarball", "The server still runs its previous release (1.0.0)", false},
      {"restart refused",
       [&] {
         host->OnContains("systemctl --user restart vorl",
                          exits(5, "Failed to restart vorl.service: Unit vorl.service not found.\n"));
       },
       "service restart failed: exit code 5: Failed to restart vorl.service: Unit vorl.service not found.",
       "is unpacked but the service did not restart, so the server may still run 1.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Set("/v2.0.0/vorl-v2.0.0.tar.gz", tarball);
    srv.Set("/v2.0.0/vorl-v2.0.0.tar.gz.sha256", testsupport::ReleaseStandin::Sha256Hex(tarball) + "\n");
    resetHost();
    c.arrange();
    auto st = run(true);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.wantErr));
    EXPECT_THAT(st.error().message(), HasSubstr(c.wantNow));
    const auto commands = host->Commands();
    EXPECT_EQ(std::any_of(commands.begin(), commands.end(),
                          [](const std::string& s) {
                            return s.find("systemctl --user restart") != std::string::npos;
                          }),
              c.restarted);
    EXPECT_TRUE(probes().empty());
  }
}

TEST_F(Executor, ThePasswordTravelsOnlyOnStandardInput) {
  const std::string password = "s3cret 'pw' $(x)";
  host->OnPrefix("awk -F:", exits(1));  // the id ranges are too small
  auto st = run(false, password, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(out, HasSubstr("OS packages upgraded"));
  EXPECT_THAT(out, Not(HasSubstr("Vorl Server updated")));
  int fed = 0;
  for (const FakeCall& c : host->Calls()) {
    EXPECT_THAT(c.command, Not(HasSubstr("s3cret")));
    if (c.input == password + "\n") {
      ++fed;
      EXPECT_THAT(c.command, ::testing::StartsWith("sudo -S -p '' sh -c "));
    }
  }
  EXPECT_EQ(fed, 2) << "the range repair and the package upgrade";
  EXPECT_THAT(log(), Not(HasSubstr("s3cret")));
  EXPECT_TRUE(probes().empty()) << "nothing deployed, nothing to wait for";
  EXPECT_EQ(srv.TotalRequests(), 0);
}

// The update is complete before the restart is offered: a question that
// cannot be asked is reported, not turned into a failed update.
TEST_F(Executor, ARestartQuestionThatCannotBeAskedLeavesTheUpdateDone) {
  host = std::make_unique<FakeRemoteRunner>();
  host->On("test -f /var/run/reboot-required", exits(0));
  host->On(kProbe, says(HealthOK("2.0.0")));
  auto st = run(true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(out, HasSubstr("A system restart is required"));
  EXPECT_THAT(out, HasSubstr("restart the server when convenient"));
  EXPECT_THAT(host->Commands(), Not(Contains(::testing::HasSubstr("sudo -S -p '' reboot"))));
}

}  // namespace
}  // namespace vorl::cmd
