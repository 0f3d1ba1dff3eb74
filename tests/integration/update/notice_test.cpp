// The daily update notice as a user meets it: the real binary after a
// successful command, in a pseudo-terminal or with its output piped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/build_info.h"
#include "support/pty.h"
#include "support/release_standin.h"
#include "support/vorl_runner.h"

namespace vorl::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs the built binary in a temporary home against a local server that offers version
// 999.0.0, then looks at three traces: the requests that server counted, the printed text and the
// timestamp file. SetUp stores that server as the active one, and a test sets or removes the
// timestamp before the run to decide whether a check is due.
constexpr const char* kInfoPath = "/api/v1/apps/info";
// A command that succeeds with a configured server and is followed by the check.
const std::vector<std::string> kCommand = {"server", "list"};

// Points this process's HOME and XDG directories at `home` while a fixture
// writes the configuration, and puts them back afterwards.
struct ScopedHomeEnv {
  std::map<std::string, std::optional<std::string>> saved;
  explicit ScopedHomeEnv(const TempHome& home) {
    set("HOME", home.Home());
    set("XDG_CONFIG_HOME", home.ConfigHome());
    set("XDG_STATE_HOME", home.StateHome());
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    // An unset variable is kept as nullopt, so it stays distinct from one set to an empty string.
    // Call this once per name: a second call would save the replacement as the original.
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedHomeEnv() {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
};

class UpdateNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp and keeps the test body from running, since a dev build would make no
    // request to count.
    if (core::BuildVersion() == "dev") GTEST_SKIP() << "development builds never check for updates";
    server.Set(kInfoPath, R"({"version":"999.0.0","installCommand":"curl -fsSL https://get.example | sh"})");
    // The config calls below run in this process and so need its own environment changed. The
    // child process gets its environment from home.Env instead.
    ScopedHomeEnv env(home);
    ASSERT_TRUE(config::AddServer("standin.test", server.BaseURL()).has_value());
    ASSERT_TRUE(config::SetActiveServer("standin.test").has_value());
  }

  std::string checkFile() const { return home.Home() + "/.config/vorl/last-update-check.json"; }
  void recordCheckAge(std::chrono::hours age) {
    fs::create_directories(fs::path(checkFile()).parent_path());
    const auto ts = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() - age).time_since_epoch())
                        .count();
    // Stores Unix seconds: an age of 25h gives now minus 90000. The temporary stream closes at the
    // end of the statement, so the file is complete before the binary starts.
    std::ofstream(checkFile()) << nlohmann::json{{"timestamp", ts}}.dump();
  }
  // A missing file reads as an empty string.
  std::string readCheckFile() const {
    std::ifstream in(checkFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the command on a pseudo-terminal (standard error is a terminal).
  std::pair<std::optional<int>, std::string> runInPty(const std::map<std::string, std::string>& extra = {}) {
    PtyOptions o;
    o.argv = {VORL_BIN};
    o.argv.insert(o.argv.end(), kCommand.begin(), kCommand.end());
    o.env = home.Env(extra);  // CI and the opt-out are not inherited
    PtyProcess p(o);
    // A status without a value never equals 0, so a run that doesn't finish fails the caller's
    // assertion.
    auto status = p.Wait(30s);
    return {status, p.Text()};
  }

  TempHome home;
  ReleaseStandin server;
};

TEST_F(UpdateNoticeTest, DueCheckShowsTwoLineNoticeOnTerminal) {
  recordCheckAge(25h);
  auto [status, text] = runInPty();
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(server.Requests(kInfoPath), 1);
  const std::string want = "\nA new version of Vorl CLI is available: " + std::string(core::BuildVersion()) +
                           " \u2192 999.0.0\nUpdate with: curl -fsSL https://get.example | sh\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(readCheckFile().find("timestamp"), std::string::npos);
}

TEST_F(UpdateNoticeTest, RecentCheckMakesNoRequest) {
  recordCheckAge(23h);
  // The text is compared whole, so even a refreshed timestamp would show as a change.
  const std::string before = readCheckFile();
  auto [status, text] = runInPty();
  EXPECT_EQ(server.Requests(kInfoPath), 0) << text;
  EXPECT_EQ(text.find("A new version"), std::string::npos) << text;
  EXPECT_EQ(readCheckFile(), before);
}

TEST_F(UpdateNoticeTest, PipedStderrMakesNoRequestAndWritesNothing) {
  // With no recorded check, only the piped output can explain the missing request.
  fs::remove(checkFile());
  auto r = RunVorl(home, kCommand);
  EXPECT_EQ(server.Requests(kInfoPath), 0) << r.err;
  EXPECT_EQ(r.err.find("A new version"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(checkFile()));
}

TEST_F(UpdateNoticeTest, CIOrOptOutOnTerminalMakesNoRequest) {
  for (const char* var : {"CI", "VORL_NO_UPDATE_NOTIFIER"}) {
    // Both passes share one home, so a file left by the first could hide a request in the second.
    fs::remove(checkFile());
    auto [status, text] = runInPty({{var, "1"}});
    EXPECT_EQ(server.Requests(kInfoPath), 0) << var << "\n" << text;
    EXPECT_EQ(text.find("A new version"), std::string::npos) << var << "\n" << text;
    EXPECT_FALSE(fs::exists(checkFile())) << var;
  }
}

}  // namespace
}  // namespace vorl::testsupport
