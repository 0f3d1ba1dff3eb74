// vorl tunnel: tunnel a local TCP port to a port inside a vorl.
#include "cmd/commands.h"

namespace vorl::cmd {

void registerTunnel(Command& root) {
  root.AddCommand({
                      .usage = "tunnel [vorl] [port]",
                      .shortHelp = "Tunnel a local port to a port inside a vorl",
                      .longHelp =
                          "Create a TCP tunnel from your machine to a port inside a vorl.\n\n"
                          "  vorl tunnel                          Interactive: pick vorl and port\n"
                          "  vorl tunnel <vorl>                   Interactive: pick port\n"
                          "  vorl tunnel <vorl> <port>            Tunnel localhost:<port> to vorl:<port>\n"
                          "  vorl tunnel <vorl> 8080:3000         Tunnel localhost:8080 to vorl:3000\n\n"
                          "The tunnel pipes TCP connections through SSH exec channels using netcat (nc)\ninside "
                          "the vorl. An SSH ControlMaster connection is established once and all\ntunneled "
                          "connections are multiplexed over it.\n\nPress Ctrl+C to stop the tunnel.",
                      .args = MaximumNArgs(2),
                  })
      .SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
