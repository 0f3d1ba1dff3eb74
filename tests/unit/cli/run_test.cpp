// One invocation in-process: flag parsing into the options structs, the
// order of steps, the hooks around the action and the error texts.
#include "cli/run.h"

#include <gtest/gtest.h>

#include "api/globals.h"
#include "cli/parse.h"
#include "cli/version.h"
#include "cmd/commands.h"

namespace vorl::cli {
namespace {

/// Runs the real tree with captured output and recording hooks; an action
/// can be replaced by one that records its context.
class RunFixture : public ::testing::Test {
 protected:
  // The server override lives outside the fixture and outlasts a command tree, so it is cleared
  // before and after each test to keep tests independent.
  void SetUp() override { api::SetServerOverride(""); }
  void TearDown() override { api::SetServerOverride(""); }

  // Runs one command line against the current tree. Output and events are appended, not reset, so
  // a test that runs several cases clears whichever of them it compares.
  core::Status run(const std::vector<std::string>& args) {
    core::Output o([this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; });
    // Both hooks only note that they were called, which makes their order relative to the action
    // visible in one list.
    HookPlugs plugs{.syncServers = [this](core::Output&) { events.push_back("sync"); },
                    .checkForUpdate = [this](core::Output&) { events.push_back("update-check"); }};
    return cli::Run(*root, args, o, plugs);
  }

  /// Replaces the action at `path` with one that records and returns `result`.
  void record(const std::vector<std::string>& path, core::Status result = core::Ok()) {
    Command* c = root->FindPath(path);
    // A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_NE(c, nullptr);
    // The action is stored in the current tree, so after root is replaced record() has to be
    // called again. The status is captured by copy because the action runs long after this call
    // has returned.
    c->SetAction([this, result](Invocation& ctx) {
      events.push_back("action");
      gotArgs = ctx.args;
      gotLenAtDash = ctx.argsLenAtDash;
      // Points into the current tree, so it is valid only until root is replaced. Read flags and
      // Changed() before that.
      ran = &ctx.command;
      return result;
    });
  }

  // Reads the value that parsing stored for a flag of the command that ran, so a recorded action
  // must have run first. T has to be the exact type of the flag's target, such as int for "lines";
  // otherwise std::get throws.
  template <class T>
  const T& flag(const std::string& name) {
    const Flag* f = ran->FindFlag(name);
    EXPECT_NE(f, nullptr) << name;
    return *std::get<T*>(f->target);
  }

  // Cases in a loop replace the tree, so that parsed flag values and replaced actions don't carry
  // over from one command line to the next.
  std::unique_ptr<Command> root = cmd::NewRootCommand();
  std::string out, err;
  std::vector<std::string> events;
  std::vector<std::string> gotArgs;
  // -2 is a value that no expected result uses: -1 means there was no "--", and 0 or more counts
  // the arguments before it. An action that never ran can't pass by accident.
  int gotLenAtDash = -2;
  const Command* ran = nullptr;
};

using Events = std::vector<std::string>;

TEST_F(RunFixture, HooksAroundTheAction) {
  struct Case {
    std::vector<std::string> path;  // the command whose action records
    std::vector<std::string> args;
    bool fail;
    Events want;
  };
  // The path names the command to record and args is what is typed, so "ls" can be checked against
  // the action of "list". An empty want means the run ended before the first hook.
  const Case cases[] = {
      {{"list"}, {"list"}, false, {"sync", "action", "update-check"}},
      {{"list"}, {"ls"}, false, {"sync", "action", "update-check"}},
      {{"list"}, {"list"}, true, {"sync", "action"}},  // no update check after a failure
      {{"login"}, {"login", "h"}, false, {"action", "update-check"}},
      {{"server", "sync"}, {"server", "sync"}, false, {"action", "update-check"}},
      {{"server", "install"}, {"server", "install"}, false, {"sync", "action"}},
      {{"dev", "ci-runner", "install"},
       {"dev", "ci-runner", "install"},
       false,
       {"sync", "action", "update-check"}},
      {{"version"}, {"version"}, false, {"action"}},
      {{"describe"}, {"describe", "a", "b"}, false, {}},  // argument check comes before the hooks
      {{"list"}, {"list", "--help"}, false, {}},
      {{"list"}, {"list", "--frob"}, false, {}},
  };
  for (const auto& c : cases) {
    root = cmd::NewRootCommand();
    events.clear();
    record(c.path, c.fail ? core::Status(core::Fail("boom")) : core::Ok());
    (void)run(c.args);
    // The returned status is ignored because some cases fail on purpose; the events alone show how
    // far the run got.
    EXPECT_EQ(events, c.want) << c.args[0];
  }
}

TEST_F(RunFixture, ExclusiveGroupsAreCheckedAfterTheSync) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // In each message the first bracket is the whole group and the second the flags that were given.
  // Both use the group's own order, not the typed one: "--editor zed --opencode --ssh" is reported
  // as [ssh opencode editor].
  const Case cases[] = {
      {{"hosts", "--add", "a", "--remove", "b"},
       "if any flags in the group [add remove] are set none of the others can be; [add remove] were all set"},
      {{"hosts", "--set", "a", "--add", "b"},
       "if any flags in the group [set add] are set none of the others can be; [set add] were all set"},
      {{"hosts", "--edit", "--set", "a"},
       "if any flags in the group [edit set] are set none of the others can be; [edit set] were all set"},
      // Three at once: groups are checked in the order of their joined names.
      {{"hosts", "--set", "a", "--remove", "b", "--add", "c"},
       "if any flags in the group [add remove] are set none of the others can be; [add remove] were all set"},
      {{"enter", "--ssh", "--editor", "zed"},
       "if any flags in the group [ssh opencode editor] are set none of the others can be; [ssh editor] were "
       "all set"},
      {{"enter", "--editor", "zed", "--opencode", "--ssh"},
       "if any flags in the group [ssh opencode editor] are set none of the others can be; [ssh opencode "
       "editor] "
       "were all set"},
      // Given counts as set, even with the default value.
      {{"enter", "--ssh=false", "--opencode"},
       "if any flags in the group [ssh opencode editor] are set none of the others can be; [ssh opencode] "
       "were all "
       "set"},
  };
  for (const auto& c : cases) {
    root = cmd::NewRootCommand();
    events.clear();
    record({c.args[0]});
    auto st = run(c.args);
    // error() may be read only on a failed status, so a run that succeeds must stop the test here.
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // The sync has run but the action has not, which places the group check between the two.
    EXPECT_EQ(events, (Events{"sync"}));
  }
}

// Everything after "--" is positional and reaches the action as given; the
// action learns how many positional arguments came before it.
TEST_F(RunFixture, ArgumentsBeforeTheDashAreCounted) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wantArgs;
    int wantLenAtDash;
  };
  // The first "--" is removed from the arguments but its position is kept: "web -- ls -la" gives
  // three arguments and a count of 1. With "-t web -- sh -t --help" the first -t is a flag of
  // exec, while the later -t and --help are plain arguments and show no help.
  const Case cases[] = {
      {{"exec", "web", "--", "ls", "-la"}, {"web", "ls", "-la"}, 1},
      {{"exec", "--", "ls"}, {"ls"}, 0},
      {{"exec", "web", "ls"}, {"web", "ls"}, -1},
      {{"exec", "-t", "web", "--", "sh", "-t", "--help"}, {"web", "sh", "-t", "--help"}, 1},
      {{"exec", "web", "--", "ls", "--", "x"},
       {"web", "ls", "--", "x"},
       1},  // a second "--" is the command's
      {{"exec", "web", "--", "printf", "%s", ""}, {"web", "printf", "%s", ""}, 1},
      {{"exec", "web", "--"}, {"web"}, 1},
  };
  for (const auto& c : cases) {
    root = cmd::NewRootCommand();
    gotArgs.clear();
    // Back to the impossible value, so a count left over from the previous case can't satisfy this
    // one.
    gotLenAtDash = -2;
    record({"exec"});
    auto st = run(c.args);
    // The streamed text is evaluated only when the assertion fails, so error() isn't touched on
    // success.
    ASSERT_TRUE(st) << ::testing::PrintToString(c.args) << ": " << st.error().message();
    EXPECT_EQ(gotArgs, c.wantArgs) << ::testing::PrintToString(c.args);
    EXPECT_EQ(gotLenAtDash, c.wantLenAtDash) << ::testing::PrintToString(c.args);
  }
}

TEST_F(RunFixture, SingleFlagsOfAGroupAreAccepted) {
  // Repeating --add is no conflict: a group counts different flags, not how often one is given.
  for (const auto& args : std::vector<std::vector<std::string>>{{"hosts", "--set", "a,b"},
                                                                {"hosts", "--edit"},
                                                                {"hosts", "--add", "a", "--add", "b"},
                                                                {"enter", "--editor", "vscode"},
                                                                {"enter", "v1", "--ssh"}}) {
    root = cmd::NewRootCommand();
    events.clear();
    record({args[0]});
    EXPECT_TRUE(run(args)) << args[1];
  }
}

TEST_F(RunFixture, StringListsTakeRepeatsAndCommas) {
  record({"hosts"});
  // Each use of the flag appends to the list: "a.com,b.com" adds two entries, then "--set=c.com"
  // and "--set d.com" add one each, in typed order.
  ASSERT_TRUE(run({"hosts", "myvorl", "--set", "a.com,b.com", "--set=c.com", "--set", "d.com"}));
  EXPECT_EQ(flag<std::vector<std::string>>("set"),
            (std::vector<std::string>{"a.com", "b.com", "c.com", "d.com"}));
  EXPECT_EQ(gotArgs, std::vector<std::string>{"myvorl"});  // one value per --set, the rest stays positional
  EXPECT_TRUE(flag<std::vector<std::string>>("add").empty());
}

TEST_F(RunFixture, ShorthandsCombineAndTakeAttachedValues) {
  record({"cp"});
  // "-rf" stands for -r and -f. The final -v comes after the positional words and is still read as
  // a flag, so flags and arguments may be mixed.
  ASSERT_TRUE(run({"cp", "-rf", "a", "vorl:/b", "-v"}));
  EXPECT_TRUE(flag<bool>("recursive"));
  EXPECT_TRUE(flag<bool>("force"));
  EXPECT_TRUE(flag<bool>("verbose"));  // cp's own -v, not the root's version flag
  EXPECT_EQ(gotArgs, (std::vector<std::string>{"a", "vorl:/b"}));

  root = cmd::NewRootCommand();
  record({"server", "logs"});
  // "-n" takes a value, so the rest of its word, "50", is that value and not more shorthands. "h"
  // is therefore left as an argument.
  ASSERT_TRUE(run({"server", "logs", "-n50", "h", "-f"}));
  EXPECT_EQ(flag<int>("lines"), 50);
  EXPECT_TRUE(flag<bool>("follow"));
  EXPECT_EQ(gotArgs, std::vector<std::string>{"h"});
}

TEST_F(RunFixture, EmptyValuesAfterEquals) {
  record({"hosts"});
  // An empty attached value gives an empty list, not a list with one empty string, and doesn't
  // take the next word. The flag still counts as changed, which is how it can be told apart from
  // one not given.
  ASSERT_TRUE(run({"hosts", "--add=", "v"}));
  EXPECT_TRUE(flag<std::vector<std::string>>("add").empty());
  EXPECT_TRUE(ran->Changed("add"));
  EXPECT_EQ(gotArgs, std::vector<std::string>{"v"});

  root = cmd::NewRootCommand();
  record({"cp"});
  // A boolean takes a value only through "=", and "0" is accepted as false. An explicit false also
  // counts as changed.
  ASSERT_TRUE(run({"cp", "a", "b", "--recursive=false", "-f=true", "-v=0"}));
  EXPECT_FALSE(flag<bool>("recursive"));
  EXPECT_TRUE(ran->Changed("recursive"));
  EXPECT_TRUE(flag<bool>("force"));
  EXPECT_FALSE(flag<bool>("verbose"));

  root = cmd::NewRootCommand();
  record({"server", "logs"});
  // With a shorthand the "=" is a separator and not part of the value, so this gives 7 just as
  // "-n7" would.
  ASSERT_TRUE(run({"server", "logs", "-n=7"}));
  EXPECT_EQ(flag<int>("lines"), 7);

  root = cmd::NewRootCommand();
  record({"list"});
  api::SetServerOverride("kept");
  ASSERT_TRUE(run({"list", "--server="}));
  EXPECT_EQ(api::ServerOverride(), "kept");
}

TEST_F(RunFixture, DefaultsWhenFlagsAreNotGiven) {
  record({"server", "logs"});
  ASSERT_TRUE(run({"server", "logs"}));
  EXPECT_EQ(flag<int>("lines"), 30);
  // The value alone can't tell a default from an explicit 30; Changed() can.
  EXPECT_FALSE(ran->Changed("lines"));

  root = cmd::NewRootCommand();
  record({"server", "install"});
  ASSERT_TRUE(run({"server", "install", "--version", "v0.2.0", "--port=2222"}));
  EXPECT_EQ(flag<std::string>("user"), "root");
  EXPECT_EQ(flag<std::string>("version"), "v0.2.0");  // install's own --version, not the root's
  EXPECT_EQ(flag<int>("port"), 2222);
  // The root's version flag would have printed to out, so empty output confirms that install took
  // --version itself.
  EXPECT_TRUE(out.empty());
}

TEST_F(RunFixture, ServerFlagBeforeOrAfterTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // In "--server list ls" the word "list" is the server name, and the command comes from the alias
  // "ls".
  const Case cases[] = {
      {{"--server", "h1", "list"}, "h1"},
      {{"list", "--server", "h2"}, "h2"},
      {{"list", "--server=h3"}, "h3"},
      {{"--server", "list", "ls"}, "list"},  // a flag's value is not a command word
      {{"server", "--server", "h4", "status"}, "h4"},
      {{"list"}, ""},
  };
  for (const auto& c : cases) {
    root = cmd::NewRootCommand();
    // A new tree doesn't reset the override. Without this line the last case, which expects an
    // empty one, would still see "h4".
    api::SetServerOverride("");
    // The cases run either "list" or "server status", so both actions are replaced in each round.
    record({"list"});
    record({"server", "status"});
    ASSERT_TRUE(run(c.args)) << c.want;
    EXPECT_EQ(api::ServerOverride(), c.want);
  }
  // An empty --server leaves an earlier override untouched.
  root = cmd::NewRootCommand();
  record({"list"});
  api::SetServerOverride("kept");
  ASSERT_TRUE(run({"list", "--server", ""}));
  EXPECT_EQ(api::ServerOverride(), "kept");
}

TEST_F(RunFixture, PositionalWordsThatNameOtherCommandsStayArguments) {
  record({"cp"});
  // "list" and "status" are root commands, but once "cp" is chosen they are only words to it.
  ASSERT_TRUE(run({"cp", "list", "status"}));
  EXPECT_EQ(ran->CommandPath(), "vorl cp");
  EXPECT_EQ(gotArgs, (std::vector<std::string>{"list", "status"}));

  root = cmd::NewRootCommand();
  record({"describe"});
  // "--" keeps "--odd-name" from being read as a flag and is itself not passed on, so describe
  // receives one argument, the most it accepts.
  ASSERT_TRUE(run({"describe", "--", "--odd-name"}));
  EXPECT_EQ(gotArgs, std::vector<std::string>{"--odd-name"});
}

TEST_F(RunFixture, ErrorMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The texts are compared in full, including the suggestion block for "lsit"; "frob" gets none.
  // Numbers must be consumed whole, so "5x" is refused rather than read as 5. After a leading "--"
  // even "list" is no longer taken as a command.
  const Case cases[] = {
      {{"describe", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"create"}, "accepts 1 arg(s), received 0"},
      {{"create", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"cp", "a"}, "requires at least 2 arg(s), only received 1"},
      {{"tunnel", "a", "b", "c"}, "accepts at most 2 arg(s), received 3"},
      {{"frob"}, "unknown command \"frob\" for \"vorl\""},
      {{"lsit"}, "unknown command \"lsit\" for \"vorl\"\n\nDid you mean this?\n\tlist\n"},
      {{"list", "x"}, "unknown command \"x\" for \"vorl list\""},
      {{"server", "status", "x"}, "unknown command \"x\" for \"vorl server status\""},
      {{"list", "--frob"}, "unknown flag: --frob"},
      {{"list", "--frob=1"}, "unknown flag: --frob"},
      {{"list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"list", "-v"}, "unknown shorthand flag: 'v' in -v"},  // the version flag is the root's only
      {{"list", "--version"}, "unknown flag: --version"},
      {{"create", "r", "--tier", "abc"}, "invalid argument \"abc\" for \"--tier\" flag: not an integer"},
      {{"server", "logs", "-n", "5x"}, "invalid argument \"5x\" for \"-n, --lines\" flag: not an integer"},
      {{"create", "r", "--tier"}, "flag needs an argument: --tier"},
      {{"server", "logs", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"enter", "--ssh=maybe"}, "invalid argument \"maybe\" for \"--ssh\" flag: not a boolean"},
      {{"cp", "a", "b", "-r=yes"}, "invalid argument \"yes\" for \"-r, --recursive\" flag: not a boolean"},
      {{"cp", "a", "b", "-x=1"}, "unknown shorthand flag: 'x' in -x=1"},
      {{"--", "list"}, "unknown command \"list\" for \"vorl\""},
      {{"help", "frob"}, "unknown help topic \"frob\""},
      {{"completion", "tcsh"}, "unsupported shell \"tcsh\": want bash, zsh or fish"},
  };
  for (const auto& c : cases) {
    root = cmd::NewRootCommand();
    out.clear();
    auto st = run(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Failed runs print nothing to out; the message is carried only by the returned status.
    EXPECT_EQ(out, "") << c.want;
  }
}

TEST_F(RunFixture, HelpOnlyCommandsShowHelpWithoutHooks) {
  // An unknown word after "server" still shows help and succeeds, whereas an unknown word directly
  // after the root is an error, as the cases above show. An empty command line counts as a request
  // for help.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"server"}, {"dev"}, {"dev", "ci-runner"}, {"server", "frob"}, {"--help"}, {"-h", "list"}}) {
    root = cmd::NewRootCommand();
    out.clear();
    events.clear();
    ASSERT_TRUE(run(args));
    EXPECT_NE(out.find("Usage:"), std::string::npos);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(RunFixture, RootVersionFlag) {
  // The third case shows that a flag with a value may come first: "h" is taken by --server and
  // isn't treated as a command.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"--server", "h", "-v"}}) {
    root = cmd::NewRootCommand();
    out.clear();
    err.clear();
    ASSERT_TRUE(run(args));
    // Equality rather than a search, so help text or any other extra output would fail the test.
    EXPECT_EQ(out, "Vorl CLI v" + Version() + "\n");
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace vorl::cli
