// vorl destroy: permanently destroy a vorl.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct DestroyOptions {
  bool force = false;
};
}  // namespace

void registerDestroy(Command& root) {
  auto& c = root.AddCommand({
      .usage = "destroy [vorl]",
      .aliases = {"rm"},
      .shortHelp = "Permanently destroy a vorl",
      .longHelp = "Permanently destroy a vorl. If no vorl is specified, an interactive picker is shown.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<DestroyOptions>();
  c.BoolFlag(&o.force, "force", 'f', "Skip confirmation prompt");
  c.SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
