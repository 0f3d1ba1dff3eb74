// vorl dev (hidden): internal developer tooling; vorl dev ci-runner install.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct CIRunnerInstallOptions {
  bool dryRun = false;
  bool verbose = false;
  std::string user = "root";
  int port = 0;
};
}  // namespace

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

void registerDevCIRunnerInstall(Command& ciRunner) {
  auto& c = ciRunner.AddCommand({
      .usage = "install [host]",
      .shortHelp = "Provision a CI test runner on a remote host",
      .longHelp =
          "Provision a CI test runner on a remote Ubuntu host via SSH.\n\nSets up all Vorl infrastructure "
          "(Incus, networking, SSH gateway, proxy) in\nCI mode (localhost-only, no Tailscale, no Caddy) "
          "plus a GitHub Actions\nself-hosted runner for E2E testing.\n\nThe platform is NOT started "
          "\u2014 the CI workflow builds and deploys it from\nthe commit under test on each run.\n\n"
          "Examples:\n"
          "  vorl dev ci-runner install root@ci-runner.example.com\n"
          "  vorl dev ci-runner install 203.0.113.20 --user root\n"
          "  vorl dev ci-runner install 203.0.113.20 --dry-run",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<CIRunnerInstallOptions>();
  c.BoolFlag(&o.dryRun, "dry-run", 0, "Show install plan without executing");
  c.BoolFlag(&o.verbose, "verbose", 0, "Stream all remote command output");
  c.StringFlag(&o.user, "user", 0, "SSH user");
  c.IntFlag(&o.port, "port", 0, "SSH port");
  c.SetAction([](Invocation&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
