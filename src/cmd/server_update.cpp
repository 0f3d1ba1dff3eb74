// vorl server update: update a Vorl Server to a new release.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct ServerUpdateOptions {
  bool dryRun = false;
  bool verbose = false;
  std::string version;  // release tag; empty: latest
};
}  // namespace

void registerServerUpdate(Command& server) {
  auto& c = server.AddCommand({
      .usage = "update [host]",
      .shortHelp = "Update a Vorl Server to the latest release",
      .longHelp =
          "Update an existing Vorl Server by downloading the latest release\nand restarting the "
          "service.\n\nConnects via SSH as the 'vorl' user (port 22).\nWithout a host argument, displays "
          "configured servers to pick from.\n\nExamples:\n"
          "  vorl server update vorl@vorl.example.com\n"
          "  vorl server update vorl.example.com\n"
          "  vorl server update 203.0.113.10 --dry-run\n"
          "  vorl server update --version v0.3.0",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<ServerUpdateOptions>();
  c.BoolFlag(&o.dryRun, "dry-run", 0, "Show what would change without executing");
  c.BoolFlag(&o.verbose, "verbose", 0, "Stream all remote command output");
  c.StringFlag(&o.version, "version", 0, "Release tag to deploy, e.g. v0.3.0 (default: latest)");
  c.SetAction([](Invocation&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
