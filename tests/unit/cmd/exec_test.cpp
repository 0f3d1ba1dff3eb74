// vorl exec's pure parts: which words are the vorl and which the command,
// the remote command line (run through real shells, which are what read it),
// and the terminal options given to ssh.
#include "cmd/exec.h"

#include <gtest/gtest.h>

#include "core/process.h"

namespace vorl::cmd::exec {
namespace {

using Words = std::vector<std::string>;

TEST(ExecSplit, VorlBeforeTheDashCommandAfterIt) {
  struct Case {
    Words args;
    int lenAtDash;
    std::optional<std::string> wantVorl;
    Words wantCommand;
    std::string wantError;
  };
  const std::string usage = "vorl exec NAME -- COMMAND [ARGS...]";
  const Case cases[] = {
      {{"web", "ls", "-la"}, 1, "web", {"ls", "-la"}, ""},
      {{"ls", "-la"}, 0, std::nullopt, {"ls", "-la"}, ""},  // nothing before "--": the picker's
      {{"web", "ls"}, -1, "web", {"ls"}, ""},               // no "--" at all
      {{"web", ""}, 1, "web", {""}, ""},                    // an empty argument is still a command
      {{"web"}, 1, {}, {}, "no command given: " + usage},
      {{"web"}, -1, {}, {}, "no command given: " + usage},
      {{}, 0, {}, {}, "no command given: " + usage},
      {{}, -1, {}, {}, "no command given: " + usage},
      {{"", "ls"}, 1, {}, {}, "the vorl name is empty: " + usage},
      {{"web", "ls", "-la"},
       2,
       {},
       {},
       "only the vorl name goes before \"--\", the command and its arguments after it: " + usage},
  };
  for (const auto& c : cases) {
    auto t = splitArgs(c.args, c.lenAtDash);
    const std::string label = ::testing::PrintToString(c.args) + " at " + std::to_string(c.lenAtDash);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(t) << label;
      EXPECT_EQ(t.error().message(), c.wantError) << label;
      continue;
    }
    ASSERT_TRUE(t) << label << ": " << t.error().message();
    EXPECT_EQ(t->vorl, c.wantVorl) << label;
    EXPECT_EQ(t->command, c.wantCommand) << label;
  }
}

// The words a remote shell hands the command are exactly the words given,
// whatever they hold; checked with the shells a login may have.
TEST(ExecRemoteCommandLine, EveryWordArrivesExactly) {
  const Words hard = {"printf", "[%s]\n", "two words", "it's",  "\"double\"",  "$HOME",      "${X:-y}",
                      "a;b",    "a && b", "`id`",      "$(id)", "line\nbreak", "",           "back\\slash",
                      "*",      "~",      "#hash",     "-n",    "tab\there",   "trailing\n", "ü"};
  std::string want;
  for (size_t i = 2; i < hard.size(); ++i) want += "[" + hard[i] + "]\n";
  for (const char* shell : {"sh", "bash"}) {
    auto r =
        core::Run(core::Context::Background(), core::Command{.argv = {shell, "-c", remoteCommandLine(hard)}});
    ASSERT_TRUE(r) << shell << ": " << r.error().message();
    EXPECT_EQ(r->status.code, 0) << shell << ": " << r->err;
    EXPECT_EQ(r->out, want) << shell;
  }
}

// The status a login shell ends with is the command's, and 128+N for a
// command a signal N ended (a shell replaced by the command would end by the
// signal, which OpenSSH's client reports as 255). Standard error holds what
// the command wrote and nothing of the shell's ("Killed" notices), and the
// command gets no descriptor beyond the usual three.
TEST(ExecRemoteCommandLine, ShellEndsWithTheCommandsStatusAndStderr) {
  struct Case {
    Words command;
    int want;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"true"}, 0, ""},
      {{"false"}, 1, ""},
      {{"sh", "-c", "echo oops >&2; exit 255"}, 255, "oops\n"},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      {{"sh", "-c", "kill -INT $$"}, 128 + SIGINT, ""},
      {{"sh", "-c", "test -e /proc/self/fd/3 && echo fd3-open >&2; exit 0"}, 0, ""},
  };
  for (const char* shell : {"sh", "bash"}) {
    for (const auto& c : cases) {
      const std::string label = std::string(shell) + " " + ::testing::PrintToString(c.command);
      auto r = core::Run(core::Context::Background(),
                         core::Command{.argv = {shell, "-c", remoteCommandLine(c.command)}});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status.signal, 0) << label;
      EXPECT_EQ(r->status.code, c.want) << label;
      EXPECT_EQ(r->err, c.wantErr) << label;
    }
    // A missing program is the shell's 127, its message on standard error.
    auto missing = core::Run(core::Context::Background(),
                             core::Command{.argv = {shell, "-c", remoteCommandLine({"no-such-program-x"})}});
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status.code, 127) << shell;
    EXPECT_NE(missing->err.find("no-such-program-x"), std::string::npos) << shell << ": " << missing->err;
  }
}

TEST(ExecTerminal, AllocatedOnlyOnTerminalsUnlessForced) {
  struct Case {
    TerminalFlags flags;
    bool in, out;
    Words want;
  };
  const Case cases[] = {
      {{}, true, true, {"-t"}},
      {{}, true, false, {"-T", "-e", "none"}},  // output piped
      {{}, false, true, {"-T", "-e", "none"}},  // input piped
      {{}, false, false, {"-T", "-e", "none"}},
      {{.tty = true}, false, false, {"-tt", "-e", "none"}},  // forced, and input is data
      {{.tty = true}, true, false, {"-tt"}},
      {{.noTty = true}, true, true, {"-T", "-e", "none"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalOptions(c.flags, c.in, c.out), c.want)
        << "tty=" << c.flags.tty << " noTty=" << c.flags.noTty << " in=" << c.in << " out=" << c.out;
  }
}

}  // namespace
}  // namespace vorl::cmd::exec
