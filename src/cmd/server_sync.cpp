// vorl server sync (hidden): explicit sync of the server list.
#include "cmd/commands.h"
#include "serversync/serversync.h"

namespace vorl::cmd {

// Adds a hidden `sync` subcommand, without positional arguments, to the command it is given. No
// sync logic lives here: the action hands the invocation's output to serversync::runServerSync and
// returns that call's status, so a failed sync becomes the command's own failure.
void registerServerSync(Command& server) {
  server
      .AddCommand({
          .usage = "sync",
          .shortHelp = "Sync your server list across devices",
          .longHelp =
              "Bidirectional sync between local CLI config and the centralized config\nstored in your "
              "GitHub Gist. Local servers are pushed to the gist, and\nremote servers from the gist are "
              "pulled into your local config.\n\nNote: Sync happens automatically on every CLI command. "
              "This command is\nuseful when you want explicit feedback about the sync status.\n\nPulled "
              "servers are added without authentication \u2014 run 'vorl login' on\neach new server to "
              "authenticate.",
          .args = NoArgs(),
          .hidden = true,
      })
      .SetAction([](Invocation& ctx) { return serversync::runServerSync(ctx.out); });
}

}  // namespace vorl::cmd
