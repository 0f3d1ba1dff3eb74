// vorl server list, logs, remove, ssh, status and switch: the local registry
// of servers and the commands that reach one of them.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct ServerLogsOptions {
  bool follow = false;
  int lines = 30;
};
}  // namespace

void registerServerList(Command& server) {
  server.AddCommand({.usage = "list", .aliases = {"ls"}, .shortHelp = "Show all configured servers", .args = NoArgs()})
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerServerLogs(Command& server) {
  auto& c = server.AddCommand({
      .usage = "logs [hostname]",
      .shortHelp = "Stream logs from a Vorl Server",
      .longHelp = "Show recent log output from the vorl systemd service on a Vorl Server.\n\nConnects via SSH as "
                  "the 'vorl' user (port 22) and reads the systemd\njournal for the vorl service.\n\nWithout "
                  "arguments, an interactive picker lists all configured servers.\nWith a hostname argument, "
                  "connects directly to that server.\n\nExamples:\n  vorl server logs\n"
                  "  vorl server logs vorl.example.com\n"
                  "  vorl server logs -f\n"
                  "  vorl server logs vorl.example.com -f -n 50",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<ServerLogsOptions>();
  c.BoolFlag(&o.follow, "follow", 'f', "Follow log output");
  c.IntFlag(&o.lines, "lines", 'n', "Number of lines to show initially");
  c.SetAction([](Context&) { return NotImplemented(); });
}

void registerServerRemove(Command& server) {
  server
      .AddCommand({
          .usage = "remove [hostname]",
          .aliases = {"rm"},
          .shortHelp = "Remove a server from your local configuration",
          .longHelp = "Remove a server from the configuration and the centralized config. Cannot remove the "
                      "active server. Without arguments, shows an interactive picker.",
          .args = MaximumNArgs(1),
      })
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerServerSSH(Command& server) {
  server
      .AddCommand({
          .usage = "ssh [hostname]",
          .shortHelp = "Connect to a Vorl Server via SSH",
          .longHelp = "Open an interactive SSH session to a Vorl Server on port 22 as the\nvorl user. SSH agent "
                      "forwarding is enabled automatically.\n\nWithout arguments, an interactive picker lists all "
                      "configured servers.\nWith a hostname argument, connects directly to that server.",
          .args = MaximumNArgs(1),
      })
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerServerStatus(Command& server) {
  server
      .AddCommand({
          .usage = "status",
          .shortHelp = "Show server online status, version, and available updates",
          .longHelp = "Check whether all configured Vorl Servers are reachable, display\ntheir running versions, "
                      "and report if newer releases are available.\n\nDoes not require authentication \u2014 the "
                      "health endpoint is public.",
          .args = NoArgs(),
      })
      .SetAction([](Context&) { return NotImplemented(); });
}

void registerServerSwitch(Command& server) {
  server
      .AddCommand({
          .usage = "switch [hostname]",
          .shortHelp = "Set the active server for CLI commands",
          .longHelp = "Switch to a different vorl platform server. Without arguments, shows an interactive picker.",
          .args = MaximumNArgs(1),
      })
      .SetAction([](Context&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
