// A private world for `vorl enter` and `vorl destroy`: the platform stand-in
// with a logged-in home, a loopback server standing in for GitHub's
// "/<login>.keys" listings, a directory of stub desktop programs that record
// their arguments, and a private TMPDIR.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/strings.h"
#include "support/release_standin.h"
#include "support/sshd.h"
#include "support/standin.h"
#include "support/vorl_runner.h"

namespace vorl::entertest {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::RunVorl;
using testsupport::TempHome;

/// Serves "/<login>.keys" with whatever body the test sets.
class GitHubKeys {
 public:
  void Set(const std::string& login, const std::string& body) { srv_.Set("/" + login + ".keys", body); }
  std::string URL() const { return srv_.BaseURL(); }

 private:
  testsupport::ReleaseStandin srv_;
};

inline standin::Options StandinOptions(const std::string& platformHost) {
  auto o = test::PlatformStandin::DefaultOptions();
  o.platformHost = platformHost;
  return o;
}

class EnterEnv {
 public:
  explicit EnterEnv(const std::string& platformHost = "localhost") : standin(StandinOptions(platformHost)) {
    fs::create_directories(home.ConfigHome() + "/vorl");
    nlohmann::json cfg = {
        {"activeServer", standin.HostPort()},
        {"servers",
         {{standin.HostPort(),
           {{"url", standin.URL()}, {"accessToken", standin.Token()}, {"user", {{"login", "demo"}}}}}}}};
    std::ofstream(home.ConfigHome() + "/vorl/config.json") << cfg.dump(2);
    fs::create_directories(bin());
    // Only what vorl needs from the system: a stub launcher is present
    // exactly when a test writes one.
    for (const char* tool : {"ssh", "ssh-add"}) {
      auto path = core::LookPath(tool);
      if (path) fs::create_symlink(*path, bin() + "/" + tool);
    }
  }

  std::string bin() const { return stubs.path() + "/bin"; }

  /// A stub program that records its arguments, one per line, in
  /// Recorded(name), then exits with `exitCode`.
  void Stub(const std::string& name, int exitCode = 0) {
    std::string rec = stubs.path() + "/" + name + ".args";
    sshtest::WriteText(bin() + "/" + name,
                       "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" + rec + ".tmp' && mv '" +
                           rec + ".tmp' '" + rec + "'\nexit " + std::to_string(exitCode) + "\n",
                       0755);
  }

  /// The arguments a stub recorded; waits for a program started in the
  /// background to get there. nullopt when it never ran.
  std::optional<std::vector<std::string>> Recorded(
      const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    std::string rec = stubs.path() + "/" + name + ".args";
    auto until = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(rec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto text = sshtest::ReadText(rec);
    if (!text) return std::nullopt;
    std::vector<std::string> args;
    std::string line;
    std::istringstream in(*text);
    while (std::getline(in, line)) args.push_back(line);
    return args;
  }

  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {
        {"NO_COLOR", "1"},     {"PATH", bin()}, {"TMPDIR", tmp.path()}, {"VORL_GITHUB_URL", github.URL()},
        {"SSH_AUTH_SOCK", ""},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                std::optional<std::string> stdinText = std::nullopt) const {
    return RunVorl(home, args, RunOptions{.env = Env(extra), .stdinText = std::move(stdinText)});
  }

  /// Files left in the private TMPDIR whose names start with `prefix`.
  std::vector<std::string> TempFiles(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
    return found;
  }

  std::string SshDir() const { return home.Home() + "/.ssh"; }
  std::string ManagedConfig() const { return home.ConfigHome() + "/vorl/vorl_config"; }

  test::PlatformStandin standin;
  TempHome home;
  sshtest::TempDir stubs{"vorl-stubs-"};
  sshtest::TempDir tmp{"vorl-tmp-"};
  GitHubKeys github;
};

/// Points this process's HOME and XDG directories at a test home (for
/// in-process set-up such as writing a managed SSH entry).
class HomeEnv {
 public:
  explicit HomeEnv(const TempHome& home)
      : env_({{"HOME", home.Home()},
              {"XDG_CONFIG_HOME", home.ConfigHome()},
              {"XDG_STATE_HOME", home.StateHome()}}) {}

 private:
  sshtest::ScopedEnv env_;
};

}  // namespace vorl::entertest
