// The real vorl binary in a private home: version output, help, argument and
// flag errors, the hook order (seen through VORL_TRACE_HOOKS) and completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/build_info.h"
#include "support/vorl_runner.h"

namespace vorl {
namespace {

using testsupport::RunResult;
using testsupport::RunVorl;
using testsupport::TempHome;

const std::string kVersionLine = "Vorl CLI v" + std::string(core::BuildVersion()) + "\n";
const std::map<std::string, std::string> kTrace = {{"VORL_TRACE_HOOKS", "1"}};

class Cli : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return RunVorl(home, args, {.env = env});
  }
  TempHome home;
};

TEST_F(Cli, VersionOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--version"}, kVersionLine, ""},
      {{"-v"}, kVersionLine, ""},
      {{"version"}, "", kVersionLine},  // the command writes to standard error
  };
  for (const auto& c : cases) {
    // Traced: neither form runs the sync or the update check.
    auto r = run(c.args, kTrace);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Commands that never touch the network must not pay for loading the HTTP
// stack (libcurl and the libraries behind it) at start-up.
TEST_F(Cli, OfflineCommandsDoNotLoadTheHttpLibrary) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"hosts", "--help"}}) {
    auto r = run(args, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(r.status, 0) << args[0];
    // The loader's trace names every object it opens; make sure it traced.
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << args[0];
  }
}

TEST_F(Cli, HelpOnlyCommandsPrintHelpAndSucceed) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
      {{}, "Secure sandboxes for AI coding agents.\n\nUsage:\n  vorl [command]\n"},
      {{"server"},
       "Install, update, list, switch between, and remove Vorl Servers.\n\nUsage:\n  vorl server "
       "[command]\n"},
      {{"dev"}, "Commands for internal development and CI infrastructure management."},
      {{"dev", "ci-runner"}, "Provision, manage, and monitor CI test runners for E2E testing.\n"},
      {{"help"}, "Secure sandboxes for AI coding agents.\n"},
      {{"help", "server", "install"}, "Provision a new Vorl Server on a remote Ubuntu host via SSH.\n"},
      {{"create", "--help"}, "Create a new isolated sandbox environment for a GitHub repository.\n"},
      {{"server", "sync", "--help"}, "Bidirectional sync between local CLI config"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, kTrace);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_TRUE(r.out.starts_with(c.starts)) << name << "\n" << r.out;
    EXPECT_EQ(r.err, "") << name;  // no hook ran
  }
}

TEST_F(Cli, HiddenCommandsAreRunnableButNotListed) {
  auto root = run({});
  EXPECT_EQ(root.out.find("\n  dev "), std::string::npos) << root.out;
  auto server = run({"server", "--help"});
  EXPECT_EQ(server.out.find("\n  sync "), std::string::npos) << server.out;
  EXPECT_NE(server.out.find("\n  install "), std::string::npos) << server.out;

  // Found and validated like any other command.
  auto sync = run({"server", "sync", "extra"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, "Error: unknown command \"extra\" for \"vorl server sync\"\n");
  auto ci = run({"dev", "ci-runner", "install", "a", "b"});
  EXPECT_EQ(ci.status, 1);
  EXPECT_EQ(ci.err, "Error: accepts at most 1 arg(s), received 2\n");
}

TEST_F(Cli, ErrorsAreOneLineWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"describe", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"create"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"cp", "a"}, "Error: requires at least 2 arg(s), only received 1\n"},
      {{"login"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"frob"}, "Error: unknown command \"frob\" for \"vorl\"\n"},
      {{"list", "extra"}, "Error: unknown command \"extra\" for \"vorl list\"\n"},
      {{"list", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"version", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"create", "repo", "--tier", "two"},
       "Error: invalid argument \"two\" for \"--tier\" flag: not an integer\n"},
      {{"hosts", "--set"}, "Error: flag needs an argument: --set\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

// A server's releases may come from a mirror; one that anything on the
// network could answer for is refused before the update reaches a host.
TEST_F(Cli, ServerUpdateRefusesAPlainHttpReleaseMirror) {
  for (const char* url : {"http://releases.example.test", "ftp://127.0.0.1"}) {
    auto r = run({"server", "update", "vorl@203.0.113.9", "--dry-run"}, {{"VORL_SERVER_RELEASES_URL", url}});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(r.err,
              std::string("Error: VORL_SERVER_RELEASES_URL must be an https:// origin (http:// only on "
                          "loopback), got \"") +
                  url + "\"\n");
    EXPECT_EQ(r.out, "");
  }
}

/// The "hook: " trace lines of a run's standard error, in order.
std::vector<std::string> hookLines(const std::string& err) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    if (line.starts_with("hook: ")) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

/// The last line of standard error (the "Error: " line of a failed run).
std::string lastLine(const std::string& err) {
  std::string s = err;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

// In a private home with no server configured every command below fails, so
// these runs end in an error whatever their actions do; what matters is which
// hooks ran before the error, and that no update check followed it. (Commands
// that succeed there could run the real update check, which talks to the
// release service; the decision for them is covered by the unit tests.)
TEST_F(Cli, HookOrderAroundFlagGroupsAndActions) {
  using Hooks = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    Hooks hooks;
    std::string error;  // exact last line; empty: any "Error: " line but a flag-group one
  };
  const Case cases[] = {
      // The sync runs before the flag groups are checked.
      {{"hosts", "--add", "a", "--remove", "b"},
       {"hook: sync"},
       "Error: if any flags in the group [add remove] are set none of the others can be; [add remove] were "
       "all "
       "set"},
      {{"enter", "--ssh", "--editor", "zed"},
       {"hook: sync"},
       "Error: if any flags in the group [ssh opencode editor] are set none of the others can be; [ssh "
       "editor] were "
       "all set"},
      // A valid list passes the group check and reaches the action.
      {{"hosts", "--set", "a,b"}, {"hook: sync"}, ""},
      {{"ls"}, {"hook: sync"}, ""},
      // No sync for login (to a closed loopback port) and the hidden sync command.
      {{"login", "http://127.0.0.1:1"}, {}, ""},
      {{"server", "sync"}, {}, ""},
      // Argument errors come before the hooks.
      {{"describe", "a", "b"}, {}, "Error: accepts at most 1 arg(s), received 2"},
      // --server before or after the command sets the override.
      {{"--server", "h1", "list"}, {"hook: server-override=h1", "hook: sync"}, ""},
      {{"list", "--server", "h2"}, {"hook: server-override=h2", "hook: sync"}, ""},
      {{"server", "--server=h3", "sync"}, {"hook: server-override=h3"}, ""},
      {{"describe", "--server", "h4", "v1"}, {"hook: server-override=h4", "hook: sync"}, ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, kTrace);
    const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(hookLines(r.err), c.hooks) << name << "\n" << r.err;
    const std::string last = lastLine(r.err);
    if (!c.error.empty()) {
      EXPECT_EQ(last, c.error) << name;
    } else {
      EXPECT_TRUE(last.starts_with("Error: ")) << name << "\n" << r.err;
      EXPECT_EQ(last.find("if any flags in the group"), std::string::npos) << name;
    }
  }
}

TEST_F(Cli, SuccessfulCommandsRunTheUpdateCheckUnlessSkipped) {
  // `help <command>` and `completion` succeed today and skip the check; the
  // decision for every other command is covered by the unit tests.
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "list"}, {"completion", "bash"}}) {
    auto r = run(args, kTrace);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(Cli, BashCompletionScriptParses) {
  auto r = run({"completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = home.Home() + "/vorl.bash";
  std::ofstream(path) << r.out;
  auto check = testsupport::RunProgram("/bin/bash", {"-n", path}, home.Env());
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(r.out.find("complete -o default -F _vorl vorl"), std::string::npos);
}

TEST_F(Cli, LeavesTheHomeUntouched) {
  // Help, version and failing commands write no files.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"version"}, {"list"}, {"frob"}})
    run(args);
  size_t entries = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(home.Home());
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) ++entries;
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace vorl
