#include "cmd/server_install_answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/sshd.h"

namespace vorl::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    key = dir.file("app.pem");
    sshtest::WriteText(key, "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----\n", 0600);
    sshtest::WriteText(dir.file("pw.txt"), "correct horse\n", 0600);
  }

  core::Result<remote::InstallConfig> load(const std::string& text) {
    const std::string path = dir.file("install.json");
    sshtest::WriteText(path, text, 0644);
    return loadInstallAnswers(path, [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  std::string app(const std::string& secret = R"({"env": "SECRET"})") const {
    return R"("githubApp": {"appId": "123", "clientId": "Iv1abc", "privateKeyFile": "app.pem", "clientSecret": )" +
           secret + "}";
  }

  sshtest::TempHome home;
  sshtest::TempDir dir{"vorl-answers-"};
  std::string key;
  std::map<std::string, std::string> env{{"SECRET", "s3cret-value"}, {"PW", "password-from-env"}};
};

TEST_F(Answers, PublicModeWithSecretsFromEnvironmentAndFile) {
  auto cfg = load(R"({"mode": "public", "hostname": "vorl-1", "domain": "vorl.example.com",
                      "adminGitHubUser": "octocat", "baseImage": "ubuntu:22.04", )" +
                  app() + R"(, "vorlPassword": {"file": "pw.txt"}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mode, "public");
  EXPECT_EQ(cfg->NewHostname, "vorl-1");
  EXPECT_EQ(cfg->Domain, "vorl.example.com");
  EXPECT_EQ(cfg->PlatformHost, "vorl.example.com");
  EXPECT_EQ(cfg->OAuthRedirectURL, "https://vorl.example.com/auth/github");
  EXPECT_EQ(cfg->AdminGitHubUser, "octocat");
  ASSERT_EQ(cfg->BaseImages.size(), 1u);
  EXPECT_EQ(cfg->BaseImages[0].Alias, "ubuntu:22.04");
  EXPECT_EQ(cfg->GitHubAppID, "123");
  EXPECT_EQ(cfg->GitHubAppClientID, "Iv1abc");
  EXPECT_EQ(cfg->GitHubAppKeyPath, key);  // relative to the answers file
  EXPECT_FALSE(cfg->GitHubAppKeyIsTemp);
  EXPECT_EQ(cfg->GitHubAppClientSecret, "s3cret-value");
  EXPECT_EQ(cfg->VorlUserPassword, "correct horse");  // the file's line break is not part of it
}

TEST_F(Answers, TailscaleModeDefaults) {
  auto cfg = load(R"({"mode": "tailscale", "adminGitHubUser": "octocat", )" + app() +
                  R"(, "vorlPassword": {"env": "PW"}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->NewHostname, "");   // keep the host's own name
  EXPECT_EQ(cfg->PlatformHost, "");  // the tailnet names it during the install
  EXPECT_EQ(cfg->BaseImages[0].Alias, "ubuntu:24.04");
  EXPECT_EQ(cfg->VorlUserPassword, "password-from-env");
}

TEST_F(Answers, EveryProblemIsReportedAtOnce) {
  ::chmod(key.c_str(), 0640);
  auto cfg = load(R"({"mode": "public", "hostname": "-bad", "domain": "localhost", "adminGitHubUser": "",
                      "baseImage": "debian:12", "colour": "blue",
                      "githubApp": {"appId": "12a", "clientId": "x", "privateKeyFile": "app.pem",
                                    "clientSecret": "plain-secret"},
                      "vorlPassword": {"env": "UNSET"}})");
  ASSERT_FALSE(cfg);
  const std::string msg = cfg.error().message();
  for (const char* want : {
           "has 9 problems:",
           "\n  colour: unknown answer",
           "\n  hostname: invalid hostname (only letters, digits, and hyphens allowed; no leading/trailing "
           "hyphen)",
           "\n  domain: invalid domain name (only letters, digits, hyphens, and dots allowed)",
           "\n  adminGitHubUser: username is required",
           "\n  baseImage: unknown base image \"debian:12\" (one of: ubuntu:24.04, ubuntu:22.04)",
           "\n  githubApp.appId: must be the app's numeric id",
           "is readable by group or others (mode 640); run: chmod 600 ",
           "\n  githubApp.clientSecret: a secret is never written in the answers file",
           "\n  vorlPassword: environment variable UNSET is not set",
       })
    EXPECT_THAT(msg, HasSubstr(want));
  // A secret written in the file is not repeated in the error.
  EXPECT_THAT(msg, Not(HasSubstr("plain-secret")));
}

TEST_F(Answers, SecretsAndFilesAreChecked) {
  struct Case {
    std::string name, json, want;
  };
  sshtest::WriteText(dir.file("open-pw.txt"), "password-open\n", 0644);
  sshtest::WriteText(dir.file("empty-pw.txt"), "\n", 0600);
  sshtest::WriteText(dir.file("short-pw.txt"), "short\n", 0600);
  const std::string base = R"({"mode": "tailscale", "adminGitHubUser": "octocat", )";
  const Case cases[] = {
      {"secret file readable by others", base + app() + R"(, "vorlPassword": {"file": "open-pw.txt"}})",
       "vorlPassword: " + dir.file("open-pw.txt") + " is readable by group or others (mode 644)"},
      {"empty secret file", base + app() + R"(, "vorlPassword": {"file": "empty-pw.txt"}})", "is empty"},
      {"short password", base + app() + R"(, "vorlPassword": {"file": "short-pw.txt"}})",
       "vorlPassword: minimum 8 characters"},
      {"missing secret file", base + app() + R"(, "vorlPassword": {"file": "nope.txt"}})", "cannot read "},
      {"both env and file",
       base + app(R"({"env": "SECRET", "file": "pw.txt"})") + R"(, "vorlPassword": {"env": "PW"}})",
       R"(githubApp.clientSecret: give exactly one of "env" and "file")"},
      {"no app", base + R"("vorlPassword": {"env": "PW"}})",
       "githubApp: is required (an existing GitHub App: creating one needs a browser)"},
      {"domain in tailscale mode",
       base + R"("domain": "a.b", )" + app() + R"(, "vorlPassword": {"env": "PW"}})",
       R"(domain: is only used in mode "public")"},
      {"unknown mode",
       R"({"mode": "ci", "adminGitHubUser": "octocat", )" + app() + R"(, "vorlPassword": {"env": "PW"}})",
       R"(mode: must be "public" or "tailscale")"},
      {"not JSON", "mode: public", "is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto cfg = load(c.json);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.want)) << c.name;
  }
}

TEST_F(Answers, PrintedAnswersLoadBackWithoutSecrets) {
  auto cfg = load(R"({"mode": "public", "hostname": "vorl-1", "domain": "vorl.example.com",
                      "adminGitHubUser": "octocat", )" +
                  app() + R"(, "vorlPassword": {"env": "PW"}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  cfg->GitHubAppKeyPath = key;
  const std::string printed = formatInstallAnswers(*cfg);
  EXPECT_THAT(printed, Not(HasSubstr("s3cret-value")));
  EXPECT_THAT(printed, Not(HasSubstr("password-from-env")));
  EXPECT_THAT(printed, HasSubstr(R"("vorlPassword": {
    "env": "VORL_PASSWORD"
  })"));
  env = {{"VORL_PASSWORD", "password-again"}, {"VORL_APP_CLIENT_SECRET", "secret-again"}};
  auto again = load(printed);
  ASSERT_TRUE(again) << again.error().message() << "\n" << printed;
  EXPECT_EQ(again->Domain, cfg->Domain);
  EXPECT_EQ(again->NewHostname, cfg->NewHostname);
  EXPECT_EQ(again->GitHubAppKeyPath, key);
  EXPECT_EQ(again->VorlUserPassword, "password-again");
  EXPECT_EQ(again->GitHubAppClientSecret, "secret-again");
}

}  // namespace
}  // namespace vorl::cmd
