// Completion scripts: accepted by their shell, and completing the tree's
// commands, aliases and flags when the shell runs them.
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/run.h"
#include "cmd/commands.h"
#include "support/vorl_runner.h"

namespace vorl::cli {
namespace {

using testsupport::RunProgram;
using testsupport::TempHome;

class Completion : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = home.Home() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static bool have(const char* shell) { return std::filesystem::exists(std::string("/usr/bin/") + shell); }

  TempHome home;
  std::unique_ptr<Command> root = cmd::NewRootCommand();
};

TEST_F(Completion, BashScriptParses) {
  auto script = write("vorl.bash", BashCompletion(*root));
  auto r = RunProgram("/bin/bash", {"-n", script}, home.Env());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Completion, BashCompletesCommandsAliasesAndFlags) {
  auto script = write("vorl.bash", BashCompletion(*root));
  struct Case {
    std::string words;  // the command line before the cursor word, then the word
    std::string want;
  };
  const Case cases[] = {
      {"vorl ser", "server"},
      {"vorl d", "daemon describe destroy"},  // "dev" is hidden
      {"vorl server in", "install"},
      {"vorl --server h server in", "install"},  // the flag's value is skipped
      {"vorl --server server server in", "install"},
      {"vorl dev ci-runner in", "install"},  // hidden commands can still be walked
      {"vorl server ls --he", "--help"},     // alias of "server list"
      {"vorl cp --re", "--recursive"},
      {"vorl hosts --se", "--server --set"},
      {"vorl completion z", "zsh"},
      {"vorl help ser", "server"},
      {"vorl cp list ser", ""},  // a positional word ends the walk: no sub-commands offered
  };
  for (const auto& c : cases) {
    std::string cmd = "source '" + script + "'; COMP_WORDS=(" + c.words + ");" + " [[ \"" + c.words +
                      "\" == *' ' ]] && COMP_WORDS+=('');" +
                      " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vorl; echo \"${COMPREPLY[*]}\"";
    auto r = RunProgram("/bin/bash", {"-c", cmd}, home.Env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << c.words;
  }
}

TEST_F(Completion, ZshScriptParses) {
  if (!have("zsh")) GTEST_SKIP() << "zsh not installed";
  auto script = write("_vorl", ZshCompletion(*root));
  auto r = RunProgram("/usr/bin/zsh", {"-n", script}, home.Env());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Completion, FishCompletesCommandsAndFlags) {
  if (!have("fish")) GTEST_SKIP() << "fish not installed";
  auto script = write("vorl.fish", FishCompletion(*root));
  auto parse = RunProgram("/usr/bin/fish", {"--no-execute", script}, home.Env());
  ASSERT_EQ(parse.status, 0) << parse.err;

  struct Case {
    std::string line;
    std::string want;  // the candidates, one per line without descriptions
  };
  const Case cases[] = {
      {"vorl ser", "server\n"},
      {"vorl server in", "install\n"},
      {"vorl --server h server sw", "switch\n"},
      {"vorl server logs --fo", "--follow\n"},
      {"vorl cp --rec", "--recursive\n"},
  };
  for (const auto& c : cases) {
    std::string cmd = "source '" + script + "'; complete -C'" + c.line + "' | string replace -r '\\t.*' ''";
    auto r = RunProgram("/usr/bin/fish", {"--no-config", "-c", cmd}, home.Env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

}  // namespace
}  // namespace vorl::cli
