// vorl server install: provision a Vorl Server on a remote Ubuntu host.
#include "cmd/server_install.h"

#include <fmt/format.h>

#include "cmd/commands.h"
#include "config/config.h"
#include "core/process.h"
#include "core/strings.h"
#include "installstate/installstate.h"
#include "ssh/known_hosts.h"
#include "ui/palette.h"

namespace vorl::cmd {

installTarget splitInstallTarget(const std::string& arg, const std::string& defaultUser) {
  const size_t at = arg.find('@');
  if (at == std::string::npos) return {defaultUser, arg};
  return {arg.substr(0, at), arg.substr(at + 1)};
}

bool isHostKeyChanged(const core::Error& err) {
  const std::string msg = err.message();
  return msg.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
         msg.find("Host key verification failed") != std::string::npos;
}

core::Status removeKnownHostEntries(const std::string& host) {
  auto path = VORL_TRY_CTX(ssh::KnownHostsPath(), "resolving SSH known_hosts path");
  auto res = core::Run(core::Context::Background(), {.argv = {"ssh-keygen", "-R", host, "-f", path},
                                            .err = core::Stdio::Stdout()});
  if (!res) return core::Fail(res.error());
  if (!res->status.Success())
    return core::Fail(core::Error(
        fmt::format("{}: {}", res->status.String(), core::TrimSpace(res->out))));
  return {};
}

void cleanStaleInstallStates() {
  auto hosts = installstate::ListHosts();
  auto servers = config::ListServers();
  if (!hosts || !servers || hosts->empty() || servers->empty()) return;
  for (const auto& h : *hosts)
    for (const auto& s : *servers)
      if (h == s) {
        (void)installstate::Clear(h);
        break;
      }
}

std::string formatInstallPlan(const std::vector<remote::InstallStep>& plan, bool dryRun) {
  std::string s = "\n" + ui::BoldStyle().Render("Install Plan") + "\n";
  int run = 0, skipped = 0;
  for (const auto& g : remote::GroupSteps(plan)) {
    s += fmt::format("\n  {}\n", ui::BoldStyle().Render(g.Name));
    for (const auto& st : g.Steps) {
      if (st.Skip) {
        ++skipped;
        s += fmt::format("    {} {} {}\n", ui::MutedStyle().Render("·"), ui::MutedStyle().Render(st.Name),
                         ui::MutedStyle().Render("(" + st.SkipReason + ")"));
      } else {
        ++run;
        s += fmt::format("    {} {}", ui::HighlightStyle().Render("·"), ui::MutedStyle().Render(st.Name));
        if (!st.Description.empty()) s += "  " + ui::SubtleStyle().Render(st.Description);
        s += "\n";
      }
    }
  }
  std::string count = fmt::format("  {} steps to execute", run);
  if (skipped > 0) count += fmt::format(", {} already done", skipped);
  s += "\n" + ui::MutedStyle().Render(count) + "\n";
  if (dryRun) s += "\n" + ui::MutedStyle().Render("  --dry-run: plan displayed, nothing executed") + "\n";
  return s;
}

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
