// vorl create: create a vorl for a GitHub repository.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct CreateOptions {
  bool docker = false;
  bool firewall = false;
  int tier = 0;  // 0: not given, the tier picker is shown
};
}  // namespace

void registerCreate(Command& root) {
  auto& c = root.AddCommand({
      .usage = "create <repository>",
      .shortHelp = "Create a new vorl",
      .longHelp = "Create a new isolated sandbox environment for a GitHub repository.\n\nThe repository can be "
                  "specified as \"owner/repo\" or just \"repo\" (uses your GitHub username as owner).",
      .args = ExactArgs(1),
  });
  auto& o = c.NewOptions<CreateOptions>();
  c.BoolFlag(&o.docker, "docker", 0, "Enable Docker support in the vorl");
  c.BoolFlag(&o.firewall, "firewall", 0, "Enable network firewall (allowlist-based outbound traffic restriction)");
  c.IntFlag(&o.tier, "tier", 0, "Resource tier (1-4). If not specified, interactive selection is shown");
  c.SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
