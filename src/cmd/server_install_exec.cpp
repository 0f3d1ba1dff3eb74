#include "cmd/server_install_exec.h"

#include <fmt/format.h>

#include <chrono>

#include "cmd/provision_common.h"
#include "config/config.h"
#include "core/strings.h"
#include "provision/runner.h"
#include "remote/run_step.h"
#include "ssh/client.h"
#include "ssh/known_hosts.h"
#include "ui/palette.h"

namespace vorl::cmd {

namespace {

// The platform's SSH gateway listens here on every host.
constexpr int kGatewayPort = 2200;

void printSummary(installRun& run, const provision::Inputs& in, std::chrono::steady_clock::duration took) {
  auto& out = run.out;
  const auto& cfg = in.cfg;
  const std::string url = "https://" + cfg.PlatformHost;
  if (auto st = config::AddServer(cfg.PlatformHost, url); !st)
    out.Printf("\n{} Could not register server in local config: {}\n", ui::WarningStyle().Render("Warning:"),
               st.error().message());

  out.Printf("\n  {}  {}\n\n", ui::SuccessStyle().Render("✓"),
             ui::BoldStyle().Render("Vorl Server installed successfully"));
  out.Printf("  {} {}\n", ui::MutedStyle().Render("URL:     "), ui::HighlightStyle().Render(url));
  out.Printf("  {} {}\n", ui::MutedStyle().Render("Duration:"), remote::FormatDuration(took));
  out.Printf("\n  {} {}\n", ui::MutedStyle().Render("SSH:     "),
             ui::BoldStyle().Render("vorl server ssh " + cfg.PlatformHost));
  out.Printf("  {}\n", ui::MutedStyle().Render("         For administrative access only — everything else is "
                                               "available via `vorl server` command in the CLI ..."));
  if (!in.verification.empty()) out.Print("\n" + steps::FormatVerificationResults(in.verification));
  if (!cfg.LivepatchEnabled) {
    out.Print("\n" + ui::WarningStyle().Render("Reminder: Ubuntu Livepatch is not enabled.") + "\n");
    out.Print(ui::MutedStyle().Render("  Setup: sudo pro attach <token> && sudo pro enable livepatch") +
              "\n");
  }
  out.Print("\n");
  if (in.mode == steps::Mode::Tailscale)
    out.Print(
        ui::MutedStyle().Render(
            "Note: Tailscale mode requires running the CLI from a machine connected to the same tailnet.") +
        "\n\n");
  out.Printf("Next: Run {} to authenticate.\n\n", ui::BoldStyle().Render("vorl login " + url));
  out.Print(ui::MutedStyle().Render("Hint: To install the Vorl CLI on other machines:") + "\n");
  out.Printf("  {}\n\n",
             ui::MutedStyle().Render(fmt::format("curl -fsSL {}/api/v1/apps/install | bash", url)));
  out.Printf("{} Rebooting server — it will be back in ~30 seconds.\n", ui::HighlightStyle().Render("->"));
}

// A new login through the gateway on port 2200 as vorl, with the
// operator's own credentials as every later `vorl server` command uses
// them; the platform's name is tried too. When no name admits the login,
// the error holds every name's failure: a refusal on one name must not be
// hidden by another name this machine cannot resolve or reach, since the
// caller tells a refusal from an unreachable gateway by its text.
core::Status gatewayLogin(const core::Context& ctx, const std::vector<std::string>& hosts) {
  std::vector<std::string> failures;
  for (const auto& h : hosts) {
    auto c = ssh::Client::Connect(h, kGatewayPort, "vorl", false, false, false);
    if (!c) {
      failures.push_back(c.error().message());
      continue;
    }
    auto r = c->Run(ctx, "true");
    (void)c->Close();
    if (r && r->ExitCode == 0) return {};
    failures.push_back(r ? fmt::format("{}: exit code {}: {}", h, r->ExitCode, core::TrimSpace(r->Stderr))
                         : r.error().message());
  }
  if (failures.empty()) return core::Fail("no host to try");
  return core::Fail(core::Join(failures, "; "));
}

}  // namespace

provision::Inputs installInputs(const installRun& run) {
  provision::Inputs in;
  in.mode = steps::ParseMode(run.cfg.Mode);
  in.cfg = run.cfg;
  in.release = run.release;
  in.tarballURL = run.tarballURL;
  in.checksumURL = run.checksumURL;
  in.releaseToken = run.releaseToken;
  in.sshUser = run.sshUser;
  in.sshPort = run.sshPort;
  std::vector<std::string> names = {run.host};
  if (!run.cfg.PlatformHost.empty() && run.cfg.PlatformHost != run.host)
    names.push_back(run.cfg.PlatformHost);
  in.gatewayLogin = [names](const core::Context& ctx) { return gatewayLogin(ctx, names); };
  // The keys the gateway's replaces, put back if the hand-over is undone.
  auto replaced = std::make_shared<std::optional<std::string>>();
  in.pinGatewayKey = [names, replaced](const std::string& key) -> core::Status {
    *replaced = VORL_TRY(ssh::PinHostKey(names, key));
    return {};
  };
  in.unpinGatewayKey = [names, replaced]() -> core::Status {
    if (!*replaced) return {};
    VORL_CHECK(ssh::RestoreHostKeys(names, **replaced));
    replaced->reset();
    return {};
  };
  return in;
}

core::Status executeInstall(installRun& run) {
  const auto start = std::chrono::steady_clock::now();
  provision::Inputs in = installInputs(run);
  provision::RunOptions o{.flow = provision::Flow::Install,
                          .state = &run.state,
                          .save = installstate::Save,
                          .verbose = run.verbose,
                          .quiet = run.json != nullptr};
  if (run.json) o.events = run.json->events.Hooks();
  auto st = provision::Run(run.ctx, run.runner, run.log, run.out, in, o);
  // What the run learnt (the Tailscale name) is the install's from now on.
  run.cfg = in.cfg;
  if (!st)
    return core::Fail(interruptedOr(st.error(), "vorl server install", run.sshUser, run.host, run.sshPort));

  releases::TrackEvent(run.releaseToken, "ServerWasInstalled", run.releasesBaseURL);
  printSummary(run, in, std::chrono::steady_clock::now() - start);
  if (run.json) {
    run.json->summary["url"] = "https://" + in.cfg.PlatformHost;
    run.json->summary["platformHost"] = in.cfg.PlatformHost;
    run.json->summary["release"] = in.release.Tag;
    int failedChecks = 0;
    for (const auto& v : in.verification) failedChecks += !v.Passed;
    run.json->summary["checks"] = in.verification.size();
    run.json->summary["failedChecks"] = failedChecks;
  }
  (void)remote::RunSudo(run.runner, "reboot");  // the connection usually drops with it
  return {};
}

}  // namespace vorl::cmd
