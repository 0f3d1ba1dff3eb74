// vorl server install: provision a Vorl Server on a remote Ubuntu host.
#include "cmd/commands.h"

namespace vorl::cmd {

namespace {
struct ServerInstallOptions {
  bool dryRun = false;
  bool verbose = false;
  std::string user = "root";
  int port = 0;         // 0: SSH's default, 22
  std::string version;  // release tag; empty: latest
};
}  // namespace

void registerServerInstall(Command& server) {
  auto& c = server.AddCommand({
      .usage = "install [host]",
      .shortHelp = "Set up a new Vorl Server on a remote host",
      .longHelp =
          "Provision a new Vorl Server on a remote Ubuntu host via SSH.\n\nGuides you through an "
          "interactive wizard to select a deployment target,\nconfigure infrastructure mode, GitHub "
          "OAuth, and admin access. Then\ninstalls all components: Incus, networking, application, SSH "
          "gateway, and\nsystemd service.\n\nThe host must be running Ubuntu >= 22.04 with SSH access for "
          "the root user.\nAfter installation, SSH access is on port 22 and only the 'vorl' user\nis "
          "permitted.\n\nIf no host is provided, the wizard prompts for the deployment target and\nhost "
          "interactively.\n\nExamples:\n  vorl server install\n"
          "  vorl server install root@203.0.113.10\n"
          "  vorl server install root@vorl.example.com\n"
          "  vorl server install 203.0.113.10 --user root\n"
          "  vorl server install 203.0.113.10 --dry-run",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<ServerInstallOptions>();
  c.BoolFlag(&o.dryRun, "dry-run", 0, "Show install plan without executing");
  c.BoolFlag(&o.verbose, "verbose", 0, "Stream all remote command output");
  c.StringFlag(&o.user, "user", 0, "SSH user (install requires root)");
  c.IntFlag(&o.port, "port", 0, "SSH port (default: 22)");
  c.StringFlag(&o.version, "version", 0, "Release tag to deploy, e.g. v0.2.0 (default: latest)");
  // The install replaces the running setup and reboots the host; a CLI
  // update notice afterwards would only be noise.
  c.Annotate("skip-update-check", "true");
  c.SetAction([](Invocation&) { return NotImplemented(); });
}

}  // namespace vorl::cmd
