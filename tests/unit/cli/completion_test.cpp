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

// What the scripts ask the program for, seen through a stand-in `vorl` on
// PATH that offers one candidate: the typed word followed by
// "<kind|context|server>". An empty answer means the program was not asked.
class CompletionAsks : public Completion {
 protected:
  CompletionAsks() {
    std::filesystem::create_directories(home.Home() + "/bin");
    fake = home.Home() + "/bin/vorl";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "[ \"$1\" = __complete ] || exit 1; shift\n"
                           "server=\n"
                           "if [ \"$1\" = --server ]; then server=$2; shift 2; fi\n"
                           "[ \"$1\" = -- ] || exit 1; shift\n"
                           "kind=$1; cur=$2; shift 2\n"
                           "echo \"${cur}<${kind}|$*|${server}>\"\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> env() const { return home.Env({{"PATH", home.Home() + "/bin:/usr/bin:/bin"}}); }

  struct Case {
    std::string line;  // the command line up to the cursor
    std::string want;
  };
  // Shared by the three shells: the same tree gives the same questions.
  static std::vector<Case> cases() {
    return {
        {"vorl describe w", "w<vorls||>"},
        {"vorl info ", "<vorls||>"},  // alias
        {"vorl --server s1 stop ", "<vorls||s1>"},
        {"vorl stop --server=s2 ", "<vorls||s2>"},
        {"vorl tunnel web ", "<ports|web|>"},
        {"vorl --server s1 tunnel web 3", "3<ports|web|s1>"},
        {"vorl server switch ", "<servers||>"},
        {"vorl server rm o", "o<servers||>"},
        {"vorl server logs -n 5 ", "<servers||>"},  // a flag's value is no argument
        {"vorl ls --server ", "<servers||>"},
        {"vorl server status --server a", "a<servers||>"},
        {"vorl start --server=a", "a<servers||>"},
        {"vorl enter --editor ", "<editors||>"},
        {"vorl hosts --add x.io ", "<vorls||>"},
        {"vorl cp a b ", "<cp-paths|a b|>"},
        {"vorl describe x ", ""},  // only one vorl
        {"vorl create ", ""},
        {"vorl server install --user ", ""},
    };
  }
  std::string fake;
};

TEST_F(CompletionAsks, Bash) {
  auto script = write("vorl.bash", BashCompletion(*root));
  for (const auto& c : cases()) {
    // bash splits words at "=" as well (COMP_WORDBREAKS).
    std::string words;
    for (char ch : c.line) words += ch == '=' ? std::string(" = ") : std::string(1, ch);
    std::string cmd = "source '" + script + "'; COMP_WORDS=(" + words + ");" + " [[ \"" + c.line +
                      "\" == *' ' ]] && COMP_WORDS+=('');" +
                      " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vorl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = RunProgram("/bin/bash", {"-c", cmd}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << c.line;
  }
}

TEST_F(CompletionAsks, Zsh) {
  if (!have("zsh")) GTEST_SKIP() << "zsh not installed";
  auto script = write("_vorl", ZshCompletion(*root));
  // compadd and _files exist only inside a completion widget: here they print
  // what they were given, so the words the script offers can be read.
  const std::string stubs =
      "compdef() { :; }\n"
      "compset() { :; }\n"
      "_files() { print '(files)'; }\n"
      "compadd() {\n"
      "  while (( $# )); do\n"
      "    case $1 in --) shift; print -l -- \"$@\"; return ;; -S) shift 2 ;; *) shift ;; esac\n"
      "  done\n"
      "}\n";
  for (const auto& c : cases()) {
    std::string cmd = stubs + "source '" + script + "'\nline='" + c.line +
                      "'\nwords=(${(z)line}); [[ $line == *' ' ]] && words+=('')\nCURRENT=${#words}\n_vorl\n";
    auto r = RunProgram("/usr/bin/zsh", {"-f", "-c", cmd}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = c.want.empty() ? "(files)" : c.want;
    if (c.line.starts_with("vorl cp ")) want += "\n(files)";  // local paths stay on offer
    EXPECT_EQ(r.out, want + "\n") << c.line;
  }
}

TEST_F(CompletionAsks, Fish) {
  if (!have("fish")) GTEST_SKIP() << "fish not installed";
  auto script = write("vorl.fish", FishCompletion(*root));
  for (const auto& c : cases()) {
    // Files are offered too where the program is not asked; keep only its answer.
    std::string cmd = "source '" + script + "'; complete -C'" + c.line +
                      "' | string replace -r '\\t.*' '' | string match -e '<'";
    auto r = RunProgram("/usr/bin/fish", {"--no-config", "-c", cmd}, env());
    std::string want = c.want.empty() ? "" : c.want + "\n";
    // fish completes a "--flag=value" word as a whole.
    if (c.line.ends_with("--server=a")) want = "--server=" + want;
    EXPECT_EQ(r.out, want) << c.line << r.err;
  }
}

}  // namespace
}  // namespace vorl::cli
