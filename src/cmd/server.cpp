// vorl server: the group of server lifecycle commands (help only).
#include "cmd/commands.h"

namespace vorl::cmd {

Command& registerServer(Command& root) {
  return root.AddCommand({
      .usage = "server",
      .shortHelp = "Manage Vorl Servers",
      .longHelp = "Install, update, list, switch between, and remove Vorl Servers.",
  });
}

}  // namespace vorl::cmd
