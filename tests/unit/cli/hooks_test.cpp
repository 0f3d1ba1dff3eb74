// Which hooks run for which command: the skip decisions by leaf name and
// annotation, checked over the real tree.
#include "cli/hooks.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "cmd/commands.h"

namespace vorl::cli {
namespace {

// Leading spaces are skipped and the name ends at the next space, so argument placeholders never
// become part of it. An empty usage gives an empty name.
TEST(CommandName, FirstWordOfUsage) {
  EXPECT_EQ(CommandName("install [host]"), "install");
  EXPECT_EQ(CommandName("cp <source...> <destination>"), "cp");
  EXPECT_EQ(CommandName("  sync"), "sync");
  EXPECT_EQ(CommandName(""), "");
}

TEST(ShouldCheckForUpdate, OnlyExactTrueAnnotationSuppresses) {
  struct Case {
    std::map<std::string, std::string> annotations;
    bool want;
  };
  const Case cases[] = {
      {{}, true},
      {{{"skip-update-check", "true"}}, false},
      {{{"skip-update-check", "True"}}, true},
      {{{"skip-update-check", " true"}}, true},
      {{{"skip-update-check", "true "}}, true},
      {{{"skip-update-check", "1"}}, true},
      {{{"skip-update-check", ""}}, true},
      {{{"other", "true"}}, true},
  };
  for (const auto& c : cases) {
    // begin() must not be dereferenced on an empty map, so the case without annotations gets a
    // fixed label.
    std::string desc =
        c.annotations.empty() ? "(none)" : c.annotations.begin()->first + "=" + c.annotations.begin()->second;
    // The name stays "install" in each case, so only the annotation can change the result. Names
    // matter too: "version" is skipped in the tree test below.
    EXPECT_EQ(ShouldCheckForUpdate("install", c.annotations), c.want) << desc;
  }
}

TEST(HookDecisions, EveryCommandPathOfTheTree) {
  struct Case {
    std::vector<std::string> path;  // names or aliases, as typed
    bool sync;
    bool updateCheck;
  };
  const Case cases[] = {
      {{"list"}, true, true},
      {{"ls"}, true, true},  // aliases are not consulted: the name is "list"
      {{"login"}, false, true},
      {{"logout"}, true, true},
      {{"version"}, false, false},
      {{"help"}, false, false},
      {{"completion"}, false, false},
      {{"__complete"}, false, false},  // the scripts' hidden helper: runs on every Tab
      {{"server", "sync"}, false, true},
      {{"server", "install"}, true, false},           // annotated skip-update-check=true
      {{"dev", "ci-runner", "install"}, true, true},  // also named "install", not annotated
      {{"server", "update"}, true, true},
      {{"server", "ls"}, true, true},
      {{"destroy"}, true, true},
      {{"rm"}, true, true},
      {{"tunnel"}, true, true},
      {{"daemon"}, true, true},
  };
  auto root = cmd::NewRootCommand();
  for (const auto& c : cases) {
    const Command* cmd = root->FindPath(c.path);
    // Stops the test on a path that no longer resolves, because the checks below dereference the
    // pointer.
    ASSERT_NE(cmd, nullptr) << c.path[0];
    // Only the leaf name is passed, so "server sync" is decided by "sync" alone. The two "install"
    // commands therefore look the same here and differ only through their annotations in the next
    // check.
    EXPECT_EQ(ShouldSync(cmd->Name()), c.sync) << cmd->CommandPath();
    EXPECT_EQ(ShouldCheckForUpdate(cmd->Name(), cmd->Annotations()), c.updateCheck) << cmd->CommandPath();
  }
}

TEST(HookDecisions, OnlyServerInstallSkipsTheUpdateCheckAndProvisioningIsInterruptible) {
  auto root = cmd::NewRootCommand();
  std::vector<std::string> skipping, interruptible;
  // The lambda calls itself, which needs a named std::function; an auto variable can't be used in
  // its own initializer.
  std::function<void(const Command&)> walk = [&](const Command& c) {
    // Looks for the key whatever its value, so an annotation with a value other than "true" would
    // show up here as well.
    if (c.Annotations().contains("skip-update-check")) skipping.push_back(c.CommandPath());
    if (c.Annotations().contains("interruptible")) interruptible.push_back(c.CommandPath());
    for (const auto& child : c.Children()) walk(*child);
  };
  walk(*root);
  EXPECT_EQ(skipping, std::vector<std::string>{"vorl server install"});
  // The walk visits a parent before its children and keeps their order, so the "dev" entry comes
  // before those of "server".
  EXPECT_EQ(interruptible, (std::vector<std::string>{"vorl dev ci-runner install", "vorl server install",
                                                     "vorl server update"}));
}

}  // namespace
}  // namespace vorl::cli
