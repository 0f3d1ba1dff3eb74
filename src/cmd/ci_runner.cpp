// vorl dev ci-runner install: the command, from the connection to the
// executor.
#include "cmd/ci_runner.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/commands.h"
#include "cmd/provision_common.h"
#include "cmd/server_install.h"
#include "cmd/server_install_wizard.h"
#include "core/strings.h"
#include "provision/table.h"
#include "remote/detect.h"
#include "ssh/client.h"
#include "steps/deploy.h"
#include "steps/preflight.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

namespace {

// Parsing writes the flags straight into these fields before the action reads them; the initial
// values stand for flags not given.
struct CIRunnerInstallOptions {
  bool dryRun = false;
  bool verbose = false;
  std::string user = "root";
  int port = 0;
  bool json = false;  // events as JSON lines on standard output
};

std::string marker() { return ui::HighlightStyle().Render("->"); }
std::string okMark() { return ui::SuccessStyle().Render("OK"); }
std::string warnMark() { return ui::WarningStyle().Render("Warning:"); }

// Leads from the connection through the checks and questions to executeCIInstall. Declining or
// aborting a question returns success without installing, while a failed hard check is an error.
// Messages go to `out` rather than inv.out because JSON mode passes in a different output; `json`
// is null in plain mode.
core::Status runCIRunnerInstall(Invocation& inv, const CIRunnerInstallOptions& o, core::Output& out,
                                jsonMode* json) {
  // The user from --user is the starting value, and it is also handed to splitInstallTarget for
  // both the argument and the typed answer.
  installTarget target{o.user, ""};
  if (!inv.args.empty()) {
    target = splitInstallTarget(inv.args[0], o.user);
  } else {
    std::string answer;
    tui::ProgramOptions po;
    po.io = &out;
    // The validator trims only its own copy, so the answer may still have surrounding spaces and
    // is trimmed again before it is split.
    auto st = tui::Form({tui::Input()
                             .Title("Remote host")
                             .Description("SSH connection string for the CI server.")
                             .Placeholder("root@203.0.113.1")
                             .Validate([](const std::string& s) -> core::Status {
                               if (core::TrimSpace(s).empty()) return core::Fail("host is required");
                               return {};
                             })
                             .Value(&answer)})
                  .Theme(ui::StockFormTheme())
                  .Run(po);
    if (!st) {
      // Leaving the form is the user's choice and ends the command without an error; other form
      // failures are passed on.
      if (st.error().Is(tui::ErrUserAborted())) return {};
      return st;
    }
    target = splitInstallTarget(std::string(core::TrimSpace(answer)), o.user);
  }
  const std::string& host = target.host;
  // Checked after the split and for both paths: the argument has had no check yet, and the form
  // looked only at the answer as a whole, not at its host part.
  if (host.empty()) return core::Fail("host is required");

  // A changed host key is refused here, never offered for trust.
  auto client = connectProvisionTarget(out, marker(), target, o.port, false);
  if (!client)
    return core::Fail(
        core::Errorf(client.error(),
                     "SSH connection failed: {}\n\n  Verify that the host is reachable and SSH is "
                     "running.",
                     client.error().message()));
  const clientCloser closeClient{*client};
  const ssh::Client& r = *client;
  const core::Context& bg = inv.ctx;
  printConnected(out, o.port);

  // A marker of either kind stops the run before any local state is loaded, and with a success
  // status, so a caller cannot tell this from a finished install by the status alone. The marker's
  // fields come from the remote host, so they pass through Printable before reaching the terminal.
  if (auto m = steps::ReadInstallationMarker(bg, r)) {
    if (m->Purpose == "ci") {
      out.Printf("{} CI runner already installed (version {}, installed {})\n\n", warnMark(),
                 ui::Printable(m->Version), ui::Printable(m->InstalledAt));
      out.Print(
          ui::MutedStyle().Render("To re-install, first remove the installation marker on the server:") +
          "\n");
      out.Print(ui::MutedStyle().Render("  sudo rm /opt/vorl/.installed") + "\n");
    } else {
      out.Printf("{} Server already has a Vorl installation (version {}, installed {})\n", warnMark(),
                 ui::Printable(m->Version), ui::Printable(m->InstalledAt));
      out.Print("CI runner install requires a fresh server.\n");
    }
    return {};
  }

  // From here on this one state object is amended step by step: by the reset, by the adoption of
  // older state and by SaveAnswers. It is then saved and handed to the executor, so these calls
  // must keep their order.
  auto state = VORL_TRY_CTX(installstate::LoadCI(host), "loading CI install state");
  resetStepsWithoutVorlUser(out, r, state);
  // Before the answers are replaced: what the finished steps ran with.
  provision::AdoptLegacyState(provision::CIRunnerTable(), state, steps::Mode::CI, target.user);

  out.Printf("{} Detecting remote environment...\n", marker());
  VORL_CHECK(checkSupportedOS(out, bg, r, "CI runner"));
  // With -n, sudo fails instead of waiting for a password nobody could type. A command that could
  // not be run and a non-zero exit give the same error; root skips the test.
  if (target.user != "root") {
    auto sudo = r.Run("sudo -n true");
    if (!sudo || sudo->ExitCode != 0)
      return core::Fail(core::NewError(
          "user {:?} does not have passwordless sudo — install requires root or passwordless sudo access",
          target.user));
  }
  VORL_CHECK(remote::DetectInternet(bg, r));
  out.Printf("{} Detection complete\n\n", okMark());

  auto preflight = VORL_TRY_CTX(steps::RunCommonPreflight(bg, r), "pre-flight checks");
  out.Print(steps::FormatPreflightResults(preflight));
  // The results are printed before this test, so the user can see which check failed. One failed
  // hard check ends the run; failed soft checks only lead to the question below.
  if (std::any_of(preflight.begin(), preflight.end(), [](const auto& p) { return !p.Passed && p.Hard; }))
    return core::Fail("pre-flight checks failed — fix the issues above and re-run");
  if (std::any_of(preflight.begin(), preflight.end(), [](const auto& p) { return !p.Passed && !p.Hard; })) {
    // askYesNo reports two kinds of refusal: an abandoned prompt ends silently, while an answer of
    // no prints that the installation was cancelled.
    bool abandoned = false;
    const bool go = VORL_TRY(askYesNo(out, "Continue despite warnings?", "", abandoned));
    if (abandoned) return {};
    if (!go) {
      out.Print("Installation cancelled.\n");
      return {};
    }
  }

  // The loaded state counts as an earlier attempt only if it holds a mode or an admin user.
  // Otherwise saved stays empty and the wizard gets no previous answers.
  std::optional<installstate::SavedConfig> saved;
  if (!state.Config.Mode.empty() || !state.Config.AdminGitHubUser.empty()) {
    out.Printf("{} Resuming installation — wizard pre-filled from previous attempt\n\n",
               ui::MutedStyle().Render("Resume"));
    saved = state.Config;
  }
  auto cfg = VORL_TRY(runCIWizard(out, r, host, saved));

  // The answers are stored before the confirmation, so they are kept even after a dry run or a
  // refusal, and the next run for this host can offer them again.
  state.Host = host;
  {
    provision::Inputs in;
    in.mode = steps::Mode::CI;
    in.cfg = cfg.base;
    in.runnerRepo = cfg.RunnerRepo;
    provision::SaveAnswers(in, state);
  }
  // Failing to save costs only the ability to resume, so it is a warning and the install goes on.
  if (auto st = installstate::SaveCI(state); !st)
    out.Printf("{} Could not save CI install state: {}\n", warnMark(), st.error().message());

  out.Print(formatCIInstallPlan(target.user, o.dryRun, cfg));
  // A dry run ends here, having connected, run the checks, asked the wizard's questions and saved
  // the answers; only the final confirmation, the log and the executor are left out.
  if (o.dryRun) return {};

  bool abandoned = false;
  const bool proceed = VORL_TRY(askYesNo(out, "Proceed with CI runner installation?", "", abandoned));
  if (abandoned) return {};
  if (!proceed) {
    out.Print("Installation cancelled.\n");
    return {};
  }

  // Created only once the user has agreed, so cancelled and dry runs open no install log.
  auto log = VORL_TRY_CTX(remote::NewInstallLogger(host, o.verbose), "creating install log");
  out.Printf("\n  {} {}\n", ui::MutedStyle().Render("Log:"), log.Path());
  ciInstallRun run{.ctx = inv.ctx,
                   .runner = r,
                   .host = host,
                   .sshUser = target.user,
                   .state = state,
                   .verbose = o.verbose,
                   .cfg = cfg,
                   .out = out,
                   .log = log,
                   .sshPort = o.port,
                   .json = json};
  // The status is held back so the log is closed after a failure as well as a success; only then
  // does the check below return an error.
  auto st = executeCIInstall(run);
  log.Close();
  VORL_CHECK(st);
  // Reached only after a successful install, so a failed or interrupted one keeps its saved state
  // for resuming. The host is already set up by now, which is why a failed clear is just a
  // warning.
  if (auto c = installstate::ClearCI(host); !c)
    out.Printf("{} Could not clear CI install state: {}\n", warnMark(), c.error().message());
  return {};
}

}  // namespace

void registerDevCIRunnerInstall(Command& ciRunner) {
  auto& c = ciRunner.AddCommand({
      .usage = "install [host]",
      .shortHelp = "Provision a CI test runner on a remote host",
      .longHelp =
          "Provision a CI test runner on a remote Ubuntu host via SSH.\n\nSets up all Vorl infrastructure "
          "(Incus, networking, SSH gateway, proxy) in\nCI mode (localhost-only, no Tailscale, no Caddy) "
          "plus a GitHub Actions\nself-hosted runner for E2E testing.\n\nThe platform is NOT started "
          "\u2014 the CI workflow builds and deploys it from\nthe commit under test on each run.\n\n"
          "Examples:\n"
          "  vorl dev ci-runner install root@ci-runner.example.com\n"
          "  vorl dev ci-runner install 203.0.113.20 --user root\n"
          "  vorl dev ci-runner install 203.0.113.20 --dry-run",
      .args = MaximumNArgs(1),
  });
  // The flags point into this object and the action captures it by reference, both used after this
  // function has returned, so it cannot be a local variable.
  auto& o = c.NewOptions<CIRunnerInstallOptions>();
  c.BoolFlag(&o.dryRun, "dry-run", 0, "Show install plan without executing");
  c.BoolFlag(&o.verbose, "verbose", 0, "Stream all remote command output");
  c.StringFlag(&o.user, "user", 0, "SSH user");
  c.IntFlag(&o.port, "port", 0, "SSH port");
  // Ctrl+C ends the install in order: the running step stops (on the host
  // too), the finished steps stay recorded and the log is closed.
  c.Annotate("interruptible", "true");
  c.BoolFlag(&o.json, "json", 0, "The install's progress as JSON lines on standard output (see the README)");
  // Both modes run the same function. Plain mode passes the invocation's own output and no event
  // sink; JSON mode passes the output and sink supplied by withJsonEvents.
  c.SetAction([&o](Invocation& inv) -> core::Status {
    if (!o.json) return runCIRunnerInstall(inv, o, inv.out, nullptr);
    return withJsonEvents(inv, provision::Flow::CIRunner, [&](core::Output& out, jsonMode& json) {
      return runCIRunnerInstall(inv, o, out, &json);
    });
  });
}

}  // namespace vorl::cmd
