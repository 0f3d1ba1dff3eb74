// vorl hosts: show and edit a vorl's allowed network hosts.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct HostsOptions {
  bool edit = false;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<std::string> set;
};
}  // namespace

void registerHosts(Command& root) {
  auto& c = root.AddCommand({
      .usage = "hosts [vorl]",
      .shortHelp = "Manage allowed network hosts for a vorl",
      .longHelp = "Show and manage the allowed network hosts for a vorl.\n\nWithout flags, lists all allowed hosts "
                  "grouped by source (default, config, manual).\nUse --edit to interactively manage manual "
                  "hosts.\nUse --add, --remove, or --set to modify the host list non-interactively.\n\nIf no vorl "
                  "is specified, an interactive picker is shown.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<HostsOptions>();
  c.BoolFlag(&o.edit, "edit", 0, "Interactively manage manual hosts");
  c.StringListFlag(&o.add, "add", 0, "Host(s) to add to the allow list");
  c.StringListFlag(&o.remove, "remove", 0, "Host(s) to remove from the allow list");
  c.StringListFlag(&o.set, "set", 0, "Replace all manual hosts with the specified list");
  c.MarkFlagsMutuallyExclusive({"set", "add"});
  c.MarkFlagsMutuallyExclusive({"set", "remove"});
  c.MarkFlagsMutuallyExclusive({"add", "remove"});
  c.MarkFlagsMutuallyExclusive({"edit", "add"});
  c.MarkFlagsMutuallyExclusive({"edit", "remove"});
  c.MarkFlagsMutuallyExclusive({"edit", "set"});
  c.SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
