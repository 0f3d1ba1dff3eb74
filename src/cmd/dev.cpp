// vorl dev (hidden): internal developer tooling. Its install command is in ci_runner.cpp.
#include "cmd/commands.h"

namespace vorl::cmd {

Command& registerDev(Command& root) {
  return root.AddCommand({
      .usage = "dev",
      .shortHelp = "Internal developer tooling",
      .longHelp =
          "Commands for internal development and CI infrastructure management. These commands are not "
          "part of the public CLI surface.",
      .hidden = true,
  });
}

Command& registerDevCIRunner(Command& dev) {
  return dev.AddCommand({
      .usage = "ci-runner",
      .shortHelp = "Manage CI test runners",
      .longHelp = "Provision, manage, and monitor CI test runners for E2E testing.",
  });
}

}  // namespace vorl::cmd
