// vorl list, describe, start and stop.
#include "cmd/commands.h"

namespace vorl::cmd {

void registerList(Command& root) {
  root.AddCommand({.usage = "list", .aliases = {"ls"}, .shortHelp = "List all vorls", .args = NoArgs()})
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerDescribe(Command& root) {
  root.AddCommand({
                      .usage = "describe [vorl]",
                      .aliases = {"info"},
                      .shortHelp = "Show detailed vorl information",
                      .longHelp = "Show detailed vorl information. If no vorl is specified, an interactive "
                                  "picker is shown.",
                      .args = MaximumNArgs(1),
                  })
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerStart(Command& root) {
  root.AddCommand({
                      .usage = "start [vorl]",
                      .shortHelp = "Start a stopped vorl",
                      .longHelp = "Start a stopped vorl. If no vorl is specified, an interactive picker is shown.",
                      .args = MaximumNArgs(1),
                  })
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerStop(Command& root) {
  root.AddCommand({
                      .usage = "stop [vorl]",
                      .shortHelp = "Stop a running vorl",
                      .longHelp = "Stop a running vorl. If no vorl is specified, an interactive picker is shown.",
                      .args = MaximumNArgs(1),
                  })
      .SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
