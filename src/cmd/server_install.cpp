// vorl server install: provision a Vorl Server on a remote Ubuntu host.
#include "cmd/server_install.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/commands.h"
#include "cmd/provision_common.h"
#include "cmd/server_install_answers.h"
#include "cmd/server_install_exec.h"
#include "cmd/server_install_wizard.h"
#include "config/config.h"
#include "core/build_info.h"
#include "core/env.h"
#include "core/process.h"
#include "core/strings.h"
#include "githubapp/githubapp.h"
#include "installstate/installstate.h"
#include "remote/detect.h"
#include "ssh/client.h"
#include "ssh/known_hosts.h"
#include "steps/base.h"
#include "steps/deploy.h"
#include "steps/preflight.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

// Provisions a Vorl Server over one SSH connection, going from cheap local checks to changes on
// the host. The action set in registerServerInstall calls runServerInstall, which fixes the
// target, connects, loads saved progress, inspects the host, gathers answers, resolves a release,
// shows the plan and hands an installRun to executeInstall. The install state saved per host links
// separate runs: it is loaded before the questions to pre-fill them, saved before the final
// confirmation, and cleared once the install succeeds. An abandoned or declined question ends the
// command as a success, while failed checks come back as errors.
installTarget splitInstallTarget(const std::string& arg, const std::string& defaultUser) {
  const size_t at = arg.find('@');
  if (at == std::string::npos) return {defaultUser, arg};
  return {arg.substr(0, at), arg.substr(at + 1)};
}

bool isHostKeyChanged(const core::Error& err) {
  // The decision rests on ssh's own wording inside the error text, and either phrase is enough.
  // Code that rewords a connection error before it gets here must keep that text, or the key
  // repair is no longer offered.
  const std::string msg = err.message();
  return msg.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
         msg.find("Host key verification failed") != std::string::npos;
}

core::Status removeKnownHostEntries(const std::string& host) {
  auto path = VORL_TRY_CTX(ssh::KnownHostsPath(), "resolving SSH known_hosts path");
  // Standard error is merged into standard output so that ssh-keygen's complaint ends up in
  // `res->out`, which the failure message below quotes.
  auto res = core::Run(core::Context::Background(),
                       {.argv = {"ssh-keygen", "-R", host, "-f", path}, .err = core::Stdio::Stdout()});
  // Two separate failures: here the run itself gave an error, below ssh-keygen ran but ended with
  // a failing status.
  if (!res) return core::Fail(res.error());
  if (!res->status.Success())
    return core::Fail(core::Error(fmt::format("{}: {}", res->status.String(), core::TrimSpace(res->out))));
  return {};
}

void cleanStaleInstallStates() {
  // Both lists are needed to find a match, so an unreadable or empty one ends the work early. A
  // failed Clear is ignored too, because this is housekeeping that must not stop an install.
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

core::Result<std::string> serverReleasesBaseURL() {
  auto v = core::GetenvNonEmpty("VORL_SERVER_RELEASES_URL");
  if (!v) return std::string(core::ReleasesBaseURL());
  std::string url = *v;
  while (url.ends_with("/")) url.pop_back();
  const auto hostOf = [&](std::string_view scheme) -> std::optional<std::string> {
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string::npos) return std::string();  // user info hides the real host
    // An IPv6 literal contains colons itself, so it is cut after its bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket, find returns npos, npos + 1 wraps to 0 and the result is
    // empty, which both checks below refuse.
    if (rest.starts_with("[")) return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
  };
  if (auto h = hostOf("https://"); h && !h->empty()) return url;
  if (auto h = hostOf("http://"); h && (*h == "127.0.0.1" || *h == "[::1]" || *h == "localhost")) return url;
  // The error quotes the value as it was set, before the slashes were removed, and passes it
  // through ui::Printable because it comes from the environment.
  return core::Fail(core::NewError(
      "VORL_SERVER_RELEASES_URL must be an https:// origin (http:// only on loopback), got {:?}",
      ui::Printable(*v)));
}

std::string formatInstallPlan(const std::vector<provision::InstallStep>& plan, bool dryRun) {
  std::string s = "\n" + ui::BoldStyle().Render("Install Plan") + "\n";
  // Both counters run across all groups, since the count line sums up the whole plan.
  int run = 0, skipped = 0;
  for (const auto& g : provision::GroupSteps(plan)) {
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
  // With 12 steps of which 3 are skipped, the line reads "9 steps to execute, 3 already done". The
  // second part is left out when nothing is skipped.
  std::string count = fmt::format("  {} steps to execute", run);
  if (skipped > 0) count += fmt::format(", {} already done", skipped);
  s += "\n" + ui::MutedStyle().Render(count) + "\n";
  if (dryRun) s += "\n" + ui::MutedStyle().Render("  --dry-run: plan displayed, nothing executed") + "\n";
  return s;
}

namespace {

// The initial values here are what the action sees when a flag is not given. The flags are bound
// to these fields by address in registerServerInstall.
struct ServerInstallOptions {
  bool dryRun = false;
  bool verbose = false;
  // Only a default: a user written in the target wins, so "admin@host --user root" connects as
  // "admin".
  std::string user = "root";
  int port = 0;         // 0: SSH's default, 22
  std::string version;  // release tag; empty: latest
  std::string answers;  // answers file: no wizard
  bool yes = false;     // answers the command's own yes/no questions
  bool printAnswers = false;
  bool json = false;  // events as JSON lines on standard output
};

const char* const kMarker = "->";

std::string marker() { return ui::HighlightStyle().Render(kMarker); }
std::string okMark() { return ui::SuccessStyle().Render("OK"); }
std::string warnMark() { return ui::WarningStyle().Render("Warning:"); }

// Counts only failed checks that are not hard, the ones a user may choose to continue past. Failed
// hard checks of the common preflight end the run before this is asked.
bool anySoftFailure(const std::vector<steps::PreflightResult>& results) {
  return std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.Passed && !r.Hard; });
}

// The real GitHub App questions and Tailscale host changes behind the wizard.
wizardActions realWizardActions(core::Output& out, const ssh::RemoteRunner& r, const remote::Logger& log,
                                bool dryRun) {
  // The callbacks hold `out`, `r` and `log` by reference, so those must outlive the returned
  // value. `dryRun` is copied, and with it set, the actions that would create an app or change the
  // host print a note instead.
  wizardActions a;
  a.appChoice = [&out] { return collectGitHubAppChoice(out); };
  // Packs type and organization into one string, for example "org:acme". createAppFor takes it
  // apart again, so the "org:" prefix must stay the same in both places.
  a.accountType = [&out]() -> core::Result<std::string> {
    auto acct = VORL_TRY(collectAccountType(out));
    return acct.type == "org" ? "org:" + acct.organization : acct.type;
  };
  a.createAppFor = [&out, dryRun](const std::string& host,
                                  const std::string& account) -> core::Result<githubapp::GitHubAppSettings> {
    if (dryRun) {
      out.Print(ui::MutedStyle().Render("  --dry-run: a new GitHub App would be created here") + "\n\n");
      return githubapp::GitHubAppSettings{};
    }
    // "org:acme" becomes type "org" with "acme", the text after the four-character prefix. Any
    // other value is treated as a personal account with no organization.
    const bool org = account.starts_with("org:");
    return githubapp::CreateApp(core::Context::Background(), out, host, org ? "org" : "personal",
                                org ? account.substr(4) : std::string());
  };
  // Captures a copy of `a` as it is at this point, so accountType and createAppFor must be
  // assigned above. A callback assigned or replaced later is not seen by this copy, and capturing
  // by reference would dangle once the function returns.
  a.createApp = [a](const std::string& host) -> core::Result<githubapp::GitHubAppSettings> {
    auto account = VORL_TRY(a.accountType());
    return a.createAppFor(host, account);
  };
  a.existingApp = [&out] { return collectExistingGitHubApp(out); };
  a.setHostname = [&r, &log, &out, dryRun](const std::string& current,
                                           const std::string& name) -> core::Status {
    if (dryRun) {
      out.Print(ui::MutedStyle().Render("  --dry-run: the host would be renamed here") + "\n");
      return {};
    }
    return steps::SetHostname(core::Context::Background(), r, log, current, name);
  };
  a.tailscaleAuth = [&r, &log, &out, dryRun](const std::string& hostname) -> core::Result<std::string> {
    if (dryRun) {
      out.Print(ui::MutedStyle().Render("  --dry-run: Tailscale would be installed and joined here") +
                "\n\n");
      // A dry run joins no tailnet, so a name of the expected shape stands in and the wizard can
      // go on: "box" gives "box.<tailnet>.ts.net".
      return hostname + ".<tailnet>.ts.net";
    }
    return runTailscaleWizardAuth(out, r, log, hostname);
  };
  return a;
}

// Runs the whole install for both output modes. In --json mode `out` is the stream for people and
// `json` is passed on to the run; otherwise `json` is null. Success does not imply that a server
// was installed: a dry run, a "no" and a host that already has one return success as well.
core::Status runServerInstall(Invocation& inv, const ServerInstallOptions& o, core::Output& out,
                              jsonMode* json) {
  // Both directions must be a terminal, because the questions read from one and draw on the other.
  const bool terminal = out.InIsTerminal() && out.OutIsTerminal();
  // An answers file replaces the wizard and is checked before anything
  // connects: every problem is reported at once.
  std::optional<remote::InstallConfig> answers;
  if (!o.answers.empty()) {
    // The host is not taken from the answers file, and prompting for it would defeat a run without
    // the wizard.
    if (inv.args.empty())
      return core::Fail("--answers needs the host to install: vorl server install HOST --answers FILE");
    if (o.printAnswers)
      return core::Fail(
          "--print-answers prints the answers of a wizard run; it cannot be combined with --answers");
    answers = VORL_TRY(loadInstallAnswers(o.answers));
    if (!terminal && !o.yes && !o.dryRun)
      return core::Fail(
          "without a terminal an install with --answers needs --yes (or --dry-run) for its yes/no questions");
  } else if (!terminal) {
    // Every answer of the install comes from its questions.
    return core::Fail(
        "vorl server install is interactive and needs a terminal: run it from a terminal session");
  }

  // Resolved before any question or connection, so a bad override fails at once and not after the
  // whole wizard.
  const std::string releasesBase = VORL_TRY(serverReleasesBaseURL());
  // Must come before the install state is loaded further down, so that leftovers for a host that
  // is already registered are not taken for progress to resume.
  cleanStaleInstallStates();

  installTarget target{o.user, ""};
  if (!inv.args.empty()) {
    target = splitInstallTarget(inv.args[0], o.user);
  } else {
    auto where = VORL_TRY(promptDeploymentTarget(out));
    // The local choice only prints a hint and ends as a success; nothing has been connected or
    // saved by then.
    if (where == "local") {
      out.Print(ui::WarningStyle().Render("Local VM provisioning is coming soon.") + "\n");
      out.Print(
          ui::MutedStyle().Render("For now, provision a remote Ubuntu host and run: vorl server install "
                                  "root@<host>") +
          "\n");
      return {};
    }
    target = splitInstallTarget(VORL_TRY(promptHostInput(out)), o.user);
  }
  const std::string& host = target.host;

  // The `true` offers the repair of a changed host key. Agent forwarding stays on through the
  // parameter's default.
  auto client = connectProvisionTarget(out, marker(), target, o.port, true);
  if (!client)
    return core::Fail(
        core::Errorf(client.error(),
                     "SSH connection failed: {}\n\n  Verify that the host is reachable and SSH is "
                     "running on port 22.",
                     client.error().message()));
  // Declared right after the client and destroyed before it, so each return below closes the
  // connection while the client still exists.
  const clientCloser closeClient{*client};
  const ssh::Client& r = *client;
  const core::Context& bg = inv.ctx;
  printConnected(out, o.port);

  // Checked before the saved state is loaded, so an installed host is only pointed to the update
  // command and nothing on it is changed.
  if (auto m = steps::ReadInstallationMarker(bg, r)) {
    out.Printf("{} Vorl Server already installed (version {}, installed {})\n\n", okMark(),
               ui::Printable(m->Version), ui::Printable(m->InstalledAt));
    out.Print(ui::MutedStyle().Render("The server is already installed. To update it, run:") + "\n\n");
    out.Printf("  {}\n\n", ui::BoldStyle().Render("vorl server update"));
    return {};
  }

  // Progress is keyed by the host text as given, so resuming needs the same spelling: an IP
  // address and a DNS name for one machine are different keys.
  auto state = VORL_TRY_CTX(installstate::Load(host), "loading install state");
  resetStepsWithoutVorlUser(out, r, state);
  // Before the answers are replaced: what the finished steps ran with.
  provision::AdoptLegacyState(provision::InstallTable(), state, steps::ParseMode(state.Config.Mode),
                              target.user);

  out.Printf("{} Detecting remote environment...\n", marker());
  VORL_CHECK(checkSupportedOS(out, bg, r, "Vorl Server"));

  if (target.user != "root") {
    // With -n sudo fails instead of asking for a password, which could not be answered here. A
    // command that could not be run is treated the same as a refusal.
    auto sudo = r.Run("sudo -n true");
    if (!sudo || sudo->ExitCode != 0)
      return core::Fail(core::NewError(
          "user {:?} does not have passwordless sudo — install requires root or passwordless sudo access.\n\n"
          "  Either connect as root:\n    vorl server install root@{}\n\n  Or grant passwordless sudo:\n"
          "    echo '{} ALL=(ALL) NOPASSWD:ALL' | sudo tee /etc/sudoers.d/{}",
          target.user, host, target.user, target.user));
  }

  // A failure here ends the install, while the public addresses and Tailscale lookups below fall
  // back to empty values and leave the wizard to work without them.
  VORL_CHECK(remote::DetectInternet(bg, r));
  const auto pkgs = remote::DetectPackages(bg, r);
  (void)remote::DetectServices(bg, r);
  const auto ips = remote::DetectPublicIPs(bg, r).value_or(std::vector<std::string>{});
  const auto ts = remote::DetectTailscale(bg, r).value_or(std::nullopt);
  const bool livepatch = remote::DetectLivepatch(bg, r);
  const std::string hostname = remote::DetectHostname(bg, r);
  out.Printf("{} Detection complete\n\n", okMark());

  // Opened before the wizard because its actions write to this log too, and the run later uses the
  // same one.
  auto log = VORL_TRY_CTX(remote::NewInstallLogger(host, o.verbose), "creating install log");
  out.Printf("  {} {}\n\n", ui::MutedStyle().Render("Log:"), log.Path());

  auto preflight = VORL_TRY_CTX(steps::RunCommonPreflight(bg, r), "pre-flight checks");
  out.Print(steps::FormatPreflightResults(preflight));
  // A failed hard check ends the run with no question, so --yes cannot skip it. Soft failures go
  // to the question below, which --yes does answer.
  if (std::any_of(preflight.begin(), preflight.end(), [](const auto& p) { return !p.Passed && p.Hard; }))
    return core::Fail("pre-flight checks failed — fix the issues above and re-run");
  if (anySoftFailure(preflight)) {
    bool abandoned = false;
    const bool go = VORL_TRY(askYesNo(out, "Continue despite warnings?", "", abandoned, false, o.yes));
    // Tested before `go`, since an abandoned question also reads as "no": leaving it ends
    // silently, while a real "no" prints the cancel line.
    if (abandoned) return {};
    if (!go) {
      out.Print(ui::MutedStyle().Render("Installation cancelled.") + "\n");
      return {};
    }
  }

  std::optional<installstate::SavedConfig> saved;
  // Either field being filled shows that an earlier attempt got as far as saving answers.
  // Otherwise `saved` stays empty and the wizard starts without them.
  if (!state.Config.Mode.empty() || !state.Config.AdminGitHubUser.empty()) {
    out.Printf("{} Resuming installation — wizard pre-filled from previous attempt\n\n",
               ui::MutedStyle().Render("Resume"));
    saved = state.Config;
  }

  remote::InstallConfig cfg;
  githubapp::GitHubAppSettings app;  // owns a temporary key file until the command ends
  const wizardInput in{r, host, hostname, ips, ts, livepatch, saved};
  const wizardActions actions = realWizardActions(out, r, log, o.dryRun);
  // Both ways fill the same `cfg` and `app` from the same detected input and actions, so
  // everything below is independent of where the answers came from.
  if (answers)
    VORL_CHECK(applyInstallAnswers(out, in, actions, *answers, cfg, app));
  else
    VORL_CHECK(runWizardForms(out, in, actions, cfg, app));
  // Printed before the install goes on, so the answers can be kept even if a later step fails or
  // the run is a dry run.
  if (o.printAnswers) {
    out.Print("\n" + ui::BoldStyle().Render("Answers file") + "\n");
    out.Print(
        ui::MutedStyle().Render("Save it (e.g. as install.json) to repeat this install with --answers; set "
                                "VORL_PASSWORD and VORL_APP_CLIENT_SECRET for the secrets.") +
        "\n\n");
    out.Print(formatInstallAnswers(cfg));
  }

  std::string token;
  // Without an app key the token stays empty, which puts off looking up the latest release until
  // after the final confirmation.
  if (!cfg.GitHubAppKeyPath.empty()) {
    out.Printf("{} Authenticating with releases service...\n", marker());
    token = VORL_TRY_CTX(githubapp::SignJWTFromFile(cfg.GitHubAppKeyPath, cfg.GitHubAppClientID),
                         "signing JWT for release auth");
  }

  out.Printf("{} Resolving release...\n", marker());
  releases::Release release;
  if (!o.version.empty()) {
    // The tag carries a leading "v" and the version does not: both "0.2.0" and "v0.2.0" give tag
    // "v0.2.0" and version "0.2.0". The tag is not looked up here.
    release.Tag = o.version.starts_with("v") ? o.version : "v" + o.version;
    release.Version = release.Tag.substr(1);
  } else if (!token.empty()) {
    release = VORL_TRY_CTX(releases::GetLatestRelease(token, releasesBase), "resolving release");
  }
  if (!release.Tag.empty())
    out.Printf("   Release: {}\n\n", ui::Printable(release.Tag));
  else
    out.Print("   Release: the latest, resolved when the install runs\n\n");

  // Built before the release is certain because installInputs needs it for saving the answers and
  // for the plan. The two URLs stay empty until the release is settled, just before
  // executeInstall.
  installRun run{.ctx = inv.ctx,
                 .runner = r,
                 .host = host,
                 .releasesBaseURL = releasesBase,
                 .tarballURL = "",
                 .checksumURL = "",
                 .releaseToken = token,
                 .release = release,
                 .cfg = cfg,
                 .state = state,
                 .log = log,
                 .verbose = o.verbose,
                 .out = out,
                 .sshPort = o.port,
                 .sshUser = target.user,
                 .json = json};
  state.Host = host;
  state.ReleaseTag = release.Tag;
  // Saved before the remaining questions so that a run stopped from here on can be resumed with
  // its answers. This precedes the dry-run exit, so a dry run records them as well.
  provision::SaveAnswers(installInputs(run), state);
  // Failing to save costs only the ability to resume, so it is a warning and the install
  // continues.
  if (auto st = installstate::Save(state); !st)
    out.Printf("{} Could not save install state: {}\n", warnMark(), st.error().message());

  if (cfg.Mode == remote::kModePublic) {
    const std::string detail = "Ensure your firewall allows inbound TCP on ports 22, 80, and 443.";
    out.Print(steps::FormatPreflightResults(
        {{.Name = "Port confirmation (22, 80, 443)", .Category = "Mode-specific", .Detail = detail}}));
    bool abandoned = false;
    // The firewall is not probed from here, so the user's word decides. A "no" ends the run, and
    // the answers saved above pre-fill the next one.
    bool open = VORL_TRY(
        askYesNo(out, "Are ports 22, 80, and 443 open in your firewall?", detail, abandoned, false, o.yes));
    if (abandoned) return {};
    if (!open) {
      out.Print(ui::MutedStyle().Render("Open the required ports and re-run the installer.") + "\n");
      return {};
    }
  } else {
    // Any mode other than public gets the Tailscale checks, where a soft failure needs a "yes" to
    // continue.
    auto tsPreflight = steps::RunTailscaleModePreflight(bg, r);
    out.Print(steps::FormatPreflightResults(tsPreflight));
    if (anySoftFailure(tsPreflight)) {
      bool abandoned = false;
      bool go =
          VORL_TRY(askYesNo(out, "Continue despite connectivity warning?", "", abandoned, false, o.yes));
      if (abandoned) return {};
      if (!go) {
        out.Print(ui::MutedStyle().Render("Installation cancelled.") + "\n");
        return {};
      }
    }
  }

  // Who will be able to log in afterwards, said by name before anything
  // changes (for a new app owned by a personal account, that is its owner).
  out.Printf(
      "\n{} {}\n", ui::WarningStyle().Render("Note:"),
      ui::MutedStyle().Render(fmt::format("after the install, SSH to this host goes through the platform's "
                                          "gateway, which admits only the SSH keys of GitHub user {}.",
                                          ui::Printable(cfg.AdminGitHubUser))));
  // Combines the packages found on the host, the current answers and the saved progress, which is
  // how steps can be shown as skipped with a reason.
  const auto plan = provision::BuildInstallPlan(pkgs, installInputs(run), &state);
  out.Print(formatInstallPlan(plan, o.dryRun));
  // The last point before anything is installed: a dry run leaves here, ahead of the confirmation
  // and executeInstall.
  if (o.dryRun) return {};

  bool abandoned = false;
  // The `true` selects the stock theme and its own labels, unlike the earlier questions.
  bool proceed = VORL_TRY(askYesNo(out, "Proceed with installation?", "", abandoned, true, o.yes));
  if (abandoned) return {};
  if (!proceed) {
    out.Print(ui::MutedStyle().Render("Installation cancelled.") + "\n");
    return {};
  }

  // Covers the case left open above, with neither --version nor a token. The state was saved with
  // an empty tag, so it is given the resolved one too.
  if (release.Tag.empty()) {
    release = VORL_TRY_CTX(releases::GetLatestRelease(token, releasesBase), "resolving release");
    state.ReleaseTag = release.Tag;
  }
  // The release must be final before this point, since both download URLs are derived from it and
  // executeInstall reads them from `run`.
  run.release = release;
  run.tarballURL = releases::TarballURL(release, releasesBase);
  run.checksumURL = releases::ChecksumURL(release, releasesBase);
  // A failure returns here and skips the Clear below, so the recorded progress survives for the
  // next attempt. Only a finished install drops it.
  VORL_CHECK(executeInstall(run));
  if (auto st = installstate::Clear(host); !st)
    out.Printf("{} Could not clear install state: {}\n", warnMark(), st.error().message());
  return {};
}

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
  // The command owns the options, so the references held by the flags and the action stay valid
  // after this function returns.
  auto& o = c.NewOptions<ServerInstallOptions>();
  c.BoolFlag(&o.dryRun, "dry-run", 0, "Show install plan without executing");
  c.BoolFlag(&o.verbose, "verbose", 0, "Stream all remote command output");
  c.StringFlag(&o.user, "user", 0, "SSH user (install requires root)");
  c.IntFlag(&o.port, "port", 0, "SSH port (default: 22)");
  c.StringFlag(&o.version, "version", 0, "Release tag to deploy, e.g. v0.2.0 (default: latest)");
  c.StringFlag(&o.answers, "answers", 0, "Take the wizard's answers from this JSON file (see the README)");
  c.BoolFlag(&o.yes, "yes", 'y',
             "Answer yes to the install's own yes/no questions (not to trusting a changed host key)");
  c.BoolFlag(&o.printAnswers, "print-answers", 0,
             "After the wizard, print its answers as an answers file (no secrets)");
  c.BoolFlag(
      &o.json, "json", 0,
      "With --answers and --yes: the install's progress as JSON lines on standard output (see the README)");
  // The install replaces the running setup and reboots the host; a CLI
  // update notice afterwards would only be noise.
  c.Annotate("skip-update-check", "true");
  // Ctrl+C ends the install in order: the running step stops (on the host
  // too), the finished steps stay recorded and the log is closed.
  c.Annotate("interruptible", "true");
  c.SetAction([&o](Invocation& inv) -> core::Status {
    if (!o.json) return runServerInstall(inv, o, inv.out, nullptr);
    // Questions have no place in a run read by a program, so the answers must come from a file and
    // the confirmations from --yes. A dry run is accepted in place of --yes because it ends before
    // the final confirmation.
    if (o.answers.empty() || !(o.yes || o.dryRun))
      return core::Fail("--json needs --answers FILE and --yes (or --dry-run): an install that asks nothing");
    return withJsonEvents(inv, provision::Flow::Install, [&](core::Output& out, jsonMode& json) {
      // Passes the `out` given to this callback, not `inv.out`: text for people has to stay off
      // standard output, which carries the events.
      return runServerInstall(inv, o, out, &json);
    });
  });
}

}  // namespace vorl::cmd
