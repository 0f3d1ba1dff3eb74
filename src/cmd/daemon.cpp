// vorl daemon and vorl status: the local tunnel daemon and its reader.
#include "cmd/commands.h"

namespace vorl::cmd {

void registerDaemon(Command& root) {
  root.AddCommand({
                      .usage = "daemon",
                      .shortHelp = "Run the tunnel daemon with an HTTP API",
                      .longHelp =
                          "Start a long-running background process that polls for open ports across\nall "
                          "configured vorl servers and manages SSH tunnels on demand.\n\nThe daemon exposes an "
                          "HTTP API on localhost:41222 for clients (the\nCompanion App, vorl status, or the Vorl "
                          "Web UI) to query vorl/port\nstate and request tunnels.\n\n  vorl daemon    Start the "
                          "daemon (foreground, blocks until Ctrl+C)\n\nThe daemon reads authentication from the "
                          "standard CLI config and polls\nall servers the user is authenticated with.",
                      .args = NoArgs(),
                  })
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerStatus(Command& root) {
  root.AddCommand({
                      .usage = "status",
                      .shortHelp = "Show vorls with open ports and active tunnels",
                      .longHelp = "Query the running vorl daemon for vorls with open ports and active tunnel "
                                  "state.\n\nRequires the daemon to be running (vorl daemon or the Companion "
                                  "App).\n\nOutput shows each vorl's open ports, the process listening on them, "
                                  "and\nwhether a tunnel is active with its local port mapping.",
                      .args = NoArgs(),
                  })
      .SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
