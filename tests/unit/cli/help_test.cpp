// Help texts: listing order, hidden commands, usage lines, flag tables.
#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "cmd/commands.h"

namespace vorl::cli {
namespace {

// Returns the command names from a help text in the order they are listed, so callers can check
// the order as well as the contents. The section ends at the first line that isn't indented by two
// spaces. Without the heading the result is empty, and the caller's comparison then fails with a
// readable diff.
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  auto pos = help.find("Available Commands:\n");
  if (pos == std::string::npos) return names;
  // 20 is the length of the heading including its newline, so pos lands on the first row. Changing
  // the heading text means changing this number too.
  pos += 20;
  while (pos < help.size() && help.compare(pos, 2, "  ") == 0) {
    auto end = help.find('\n', pos);
    std::string line = help.substr(pos + 2, end - pos - 2);
    names.push_back(line.substr(0, line.find(' ')));
    pos = end + 1;
  }
  return names;
}

TEST(Help, RootListsVisibleCommandsByName) {
  auto root = cmd::NewRootCommand();
  const std::string help = HelpText(*root);
  EXPECT_TRUE(help.starts_with("Secure sandboxes for AI coding agents.\n\nUsage:\n  vorl [command]\n\n"))
      << help;
  // Vector equality also compares order, so a new visible command has to be added at its
  // alphabetical place.
  const std::vector<std::string> want = {"completion", "cp",    "create", "daemon",  "describe",
                                         "destroy",    "enter", "exec",   "help",    "hosts",
                                         "list",       "login", "logout", "server",  "start",
                                         "status",     "stop",  "tunnel", "version", "whoami"};
  EXPECT_EQ(listedCommands(help), want);  // no "dev": hidden
  EXPECT_NE(help.find("  -v, --version         version for vorl\n"), std::string::npos) << help;
}

TEST(Help, HiddenCommandsHaveHelpButAreNotListed) {
  auto root = cmd::NewRootCommand();
  // "sync" is absent from this list, yet the lookup of "server sync" below succeeds.
  EXPECT_EQ(
      listedCommands(HelpText(*root->FindPath({"server"}))),
      (std::vector<std::string>{"install", "list", "logs", "remove", "ssh", "status", "switch", "update"}));
  const std::string dev = HelpText(*root->FindPath({"dev"}));
  EXPECT_TRUE(dev.starts_with("Commands for internal development and CI infrastructure management.")) << dev;
  // Being hidden concerns only the parent's listing: "dev" still lists its own child.
  EXPECT_EQ(listedCommands(dev), std::vector<std::string>{"ci-runner"});
  EXPECT_TRUE(HelpText(*root->FindPath({"server", "sync"})).starts_with("Bidirectional sync between"));
}

TEST(Help, UsageAliasesAndFlags) {
  auto root = cmd::NewRootCommand();
  // Looked up by alias, but the usage line must print the main name, "describe".
  const std::string describe = HelpText(*root->FindPath({"info"}));
  EXPECT_NE(describe.find("Usage:\n  vorl describe [vorl] [flags]\n\nAliases:\n  describe, info\n"),
            std::string::npos)
      << describe;
  EXPECT_NE(
      describe.find("Global Flags:\n      --server string   Override the active server for this command "
                    "(hostname)\n"),
      std::string::npos)
      << describe;

  const std::string install = HelpText(*root->FindPath({"server", "install"}));
  // Column alignment is part of the expected text: "--user string" is 13 characters plus 6 spaces,
  // "--port int" below is 10 plus 9, so both descriptions start after 19.
  EXPECT_NE(install.find("      --user string      SSH user (install requires root) (default \"root\")\n"),
            std::string::npos)
      << install;
  EXPECT_NE(install.find("      --port int         SSH port (default: 22)\n"), std::string::npos) << install;

  // A list flag shows the type word "strings", a single-valued one "string".
  const std::string hosts = HelpText(*root->FindPath({"hosts"}));
  EXPECT_NE(hosts.find("      --add strings      Host(s) to add to the allow list\n"), std::string::npos)
      << hosts;

  // A command without long help shows its short help.
  EXPECT_TRUE(
      HelpText(*root->FindPath({"list"})).starts_with("List all vorls\n\nUsage:\n  vorl list [flags]\n"));
}

}  // namespace
}  // namespace vorl::cli
