// A private home logged in to the in-process platform stand-in, and helpers
// to run the real vorl binary there, plainly or on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/pty.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl::vorlstest {

using nlohmann::json;
using testsupport::RunResult;

class VorlsTest : public ::testing::Test {
 protected:
  void SetUp() override { login(standin); }

  /// Makes `s` the active server with its token and a user with an e-mail.
  void login(vorl::test::PlatformStandin& s) {
    json cfg = readConfig();
    if (cfg.is_null()) cfg = json::object();
    cfg["activeServer"] = s.HostPort();
    cfg["servers"][s.HostPort()] = {
        {"url", s.URL()},
        {"accessToken", s.Token()},
        {"user", {{"login", "demo"}, {"name", "Demo User"}, {"email", "demo@example.com"}}}};
    writeConfig(cfg);
  }
  std::string configPath() const { return home.ConfigHome() + "/vorl/config.json"; }
  json readConfig() const {
    std::ifstream in(configPath());
    if (!in) return nullptr;
    return json::parse(in);
  }
  void writeConfig(const json& cfg) const {
    std::filesystem::create_directories(home.ConfigHome() + "/vorl");
    std::ofstream(configPath()) << cfg.dump(2);
  }

  /// No colour, no update notice, and one second of command waits lasting
  /// one millisecond.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"NO_COLOR", "1"}, {"VORL_NO_UPDATE_NOTIFIER", "1"}, {"VORL_TEST_TIME_SCALE", "1"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    return testsupport::RunVorl(home, args, testsupport::RunOptions{.env = env(std::move(extra))});
  }
  /// The binary on a pseudo-terminal (stdin, stdout and stderr) `cols`
  /// columns wide.
  std::unique_ptr<testsupport::PtyProcess> pty(const std::vector<std::string>& args,
                                               std::map<std::string, std::string> extra = {},
                                               int cols = 120) {
    testsupport::PtyOptions o;
    o.argv = {VORL_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = home.Env(env(std::move(extra)));
    o.cols = cols;
    return std::make_unique<testsupport::PtyProcess>(o);
  }

  std::string addVorl(std::string name, std::string status,
                      std::optional<std::string> displayName = std::nullopt, std::string repo = "") {
    standin::VorlSeed s;
    s.name = std::move(name);
    s.status = std::move(status);
    s.displayName = std::move(displayName);
    s.repo = repo.empty() ? s.name : std::move(repo);
    return standin->AddVorl(s);
  }
  int count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : standin->Requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  vorl::test::PlatformStandin standin;
  testsupport::TempHome home;
};

}  // namespace vorl::vorlstest
