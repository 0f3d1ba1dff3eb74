// vorl server update: update a Vorl Server to a new release.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cmd/commands.h"
#include "cmd/provision_common.h"
#include "cmd/server_install.h"
#include "cmd/server_update_exec.h"
#include "config/config.h"
#include "githubapp/githubapp.h"
#include "ssh/client.h"
#include "steps/base.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

namespace {

// Registers `vorl server update` and does its deciding half: it checks the flags, picks and
// connects to a server, looks up the release and asks what to change. The key read from the server
// signs the token that the release lookup, the download and the CLI's own update use later. The
// answers are gathered in one updateRun, which executeUpdate carries out. The questions here come
// before the first change, so leaving one of them can end the command with success and nothing
// applied.
std::string arrow() { return ui::AccentStyle().Render("->"); }
std::string okMark() { return ui::SuccessStyle().Render("OK"); }

// The server to update from the configured ones; empty when there is none
// or the user left the list.
core::Result<std::string> pickServer(core::Output& out) {
  auto hosts = config::ListServers();
  // A missing config file counts as an empty list, so a new user sees the plain notice below.
  // Other read errors still fail the command.
  if (!hosts && hosts.error().Is(config::ErrConfigNotFound())) hosts = std::vector<std::string>{};
  if (!hosts) return core::Fail(hosts.error());
  if (hosts->empty()) {
    out.Print(ui::MutedStyle().Render("No servers configured.") + "\n");
    return std::string();
  }
  std::sort(hosts->begin(), hosts->end());
  const std::string active = config::GetActiveServerHostname().value_or("");
  std::vector<tui::Option<std::string>> opts;
  // The label is cleaned for the terminal and may carry the active mark, while the option's value
  // stays the raw host name, because that value is what gets connected to.
  for (const auto& h : *hosts) opts.push_back({ui::Printable(h) + (h == active ? " (active)" : ""), h});
  std::string chosen;
  tui::ProgramOptions o;
  o.io = &out;
  auto st =
      tui::Form({tui::Select<std::string>().Title("Select a server to update").Options(opts).Value(&chosen)})
          .Run(o);
  // Leaving the list is no error: the empty string tells the caller to stop quietly, just as it
  // does when no server is configured.
  if (!st) {
    if (st.error().Is(tui::ErrUserAborted())) return std::string();
    return core::Fail(st.error());
  }
  return chosen;
}

}  // namespace

core::Status runServerUpdate(core::Output& out, const std::vector<std::string>& args,
                             const serverUpdateOptions& o, const updateEnv& env, const core::Context& ctx,
                             jsonMode* json) {
  // The tag names the artefacts' paths on the release service.
  const bool tagChars = std::all_of(o.version.begin(), o.version.end(), [](char ch) {
    // The cast matters because std::isalnum is undefined for negative char values. A slash is
    // refused, so the tag stays a single path segment. An empty version passes, since all_of is
    // true for an empty range, and means the latest release.
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' || ch == '+';
  });
  // A lone "v" has only allowed characters but would leave an empty version once the prefix is cut
  // off below.
  if (!tagChars || o.version == "v")
    return core::Fail(core::NewError("invalid --version {:?}: expected a release tag such as v0.3.0",
                                     ui::Printable(o.version)));
  // Every update asks at least whether to upgrade the host's packages; only a
  // dry run of a named server asks nothing.
  if (!out.CanAsk() && (!o.dryRun || args.empty()))
    return core::Fail(
        "vorl server update asks questions and needs a terminal: run it from a terminal session "
        "(`vorl server update <host> --dry-run` shows what would change without one)");

  // The user starts as "vorl" and the host empty. An argument may replace both, while a server
  // picked from the list fills in only the host.
  installTarget target{"vorl", ""};
  if (!args.empty()) {
    target = splitInstallTarget(args[0], "vorl");
  } else {
    target.host = VORL_TRY(pickServer(out));
    if (target.host.empty()) return {};
  }
  const std::string& host = target.host;
  const core::Context& bg = ctx;

  // No session of the update needs the operator's agent (the release is
  // fetched here and uploaded, sudo takes the password on its input), and a
  // forwarded agent is open to every process of the vorl user, the
  // internet-facing service included, while the update runs.
  auto client = connectProvisionTarget(out, arrow(), target, 22, true, false);
  if (!client)
    return core::Fail(core::Errorf(client.error(), "SSH connection failed: {}", client.error().message()));
  // A named local, so it lives until the function returns and covers the early returns below. It
  // is declared after the client it refers to and is therefore destroyed before it.
  const clientCloser closeClient{*client};
  const ssh::Client& r = *client;
  printConnected(out, 22);

  auto creds = readServerCredentials(bg, r);
  if (!creds)
    return core::Fail(core::Errorf(creds.error(),
                                   "{}\n\nThis server was not installed with the current auth flow. Please "
                                   "re-install with `vorl server install`.",
                                   creds.error().message()));
  // The token is signed on this machine with the key just read from the server. It is also stored
  // in the updateRun, because later stages need it again.
  const std::string token = VORL_TRY_CTX(githubapp::SignJWT(creds->privateKey, creds->clientID),
                                         "signing JWT from server credentials");
  out.Printf("{} Authenticated via server credentials\n", okMark());

  out.Printf("{} Checking for updates...\n", arrow());
  releases::Release release;
  if (!o.version.empty()) {
    // Both spellings are accepted: "v0.3.0" and "0.3.0" each give the tag "v0.3.0" and the version
    // "0.3.0". The release is not looked up on this path.
    release.Tag = o.version.starts_with("v") ? o.version : "v" + o.version;
    release.Version = release.Tag.substr(1);
  } else {
    release = VORL_TRY_CTX(releases::GetLatestRelease(token, env.releasesBaseURL), "resolving release");
  }
  // This may be "unknown" or empty. Either differs from a real release version, so the update is
  // still offered.
  const std::string installed = readRemoteVersion(bg, r);
  out.Printf("   Installed: {}\n", ui::Printable(installed));
  out.Printf("   Available: {}\n", ui::Printable(release.Version));
  // The platform answers to its configured name (its certificate's); the
  // argument may be an address or an SSH alias.
  const std::string healthHost = creds->platformHost.empty() ? host : creds->platformHost;
  out.Printf("   Platform:  {}\n", ui::Printable(healthHost));

  // A failed check counts as zero packages. That only drops the notice and changes the question's
  // wording; the upgrade is offered all the same.
  const int upgradable = steps::CheckSystemUpdates(bg, r).value_or(0);
  if (upgradable > 0)
    out.Printf("   {}\n",
               ui::MutedStyle().Render(fmt::format("{} OS package(s) can be upgraded", upgradable)));
  // The same comparison later makes No the default answer, so a downgrade needs a deliberate Yes.
  if (update::IsNewer(installed, release.Version))
    out.Printf("\n{} This would downgrade from {} to {}.\n", ui::WarningStyle().Render("Warning:"),
               ui::Printable(installed), ui::Printable(release.Version));
  // Stops after the report and before the first question. The credentials and the release have
  // been resolved by now, so a dry run also shows failures in those.
  if (o.dryRun) {
    out.Print("\n" + ui::MutedStyle().Render("--dry-run: nothing executed") + "\n");
    return {};
  }

  bool abandoned = false;
  bool deploy = false;
  // With equal version strings the question is skipped and deploy stays false, but the package and
  // UID range parts below can still go ahead.
  if (installed != release.Version) {
    deploy = VORL_TRY(askUpdateQuestion(out, fmt::format("Update to {}?", ui::Printable(release.Tag)), "",
                                        abandoned, update::IsNewer(installed, release.Version)));
    // A No and a left question both come back as false. Only the flag tells them apart: No moves
    // on to the next question, leaving ends the command.
    if (abandoned) return {};
  }
  const bool repairSubuid = !steps::CheckSubuidRange(bg, r);

  const std::string upgradeDescription =
      upgradable > 0
          ? fmt::format("{} package(s) detected — requires vorl user password for sudo", upgradable)
          : std::string("Runs apt-get update && dist-upgrade — requires vorl user password for sudo");
  const bool upgrade =
      VORL_TRY(askUpdateQuestion(out, "Install OS package upgrades?", upgradeDescription, abandoned));
  if (abandoned) return {};
  std::string pw;
  if (upgrade) {
    pw = VORL_TRY(askVorlPassword(out, "", abandoned));
    if (abandoned) return {};
  }
  // One password serves both sudo tasks, so it is asked for here only when the upgrade question
  // has not already supplied it.
  if (repairSubuid && pw.empty()) {
    out.Printf("\n  {} Container UID ranges need expanding (required for vorl creation).\n",
               ui::WarningStyle().Render("Note:"));
    pw = VORL_TRY(askVorlPassword(out, "Required for sudo to fix container UID/GID ranges", abandoned));
    if (abandoned) return {};
  }

  // Ends here only when none of the three reasons to go on holds. For example, a declined release
  // with a password given for packages continues.
  if (!deploy && pw.empty() && !repairSubuid) {
    out.Print(ui::MutedStyle().Render("No changes applied.") + "\n");
    return {};
  }
  // The context, runner, output and environment are held by reference, which works because
  // executeUpdate finishes before this function returns. Designated initializers must follow the
  // order in which updateRun declares its fields.
  updateRun run{.ctx = ctx,
                .runner = r,
                .host = host,
                .healthHost = healthHost,
                .tarballURL = releases::TarballURL(release, env.releasesBaseURL),
                .checksumURL = releases::ChecksumURL(release, env.releasesBaseURL),
                .verbose = o.verbose,
                .releaseToken = token,
                .release = release,
                .installedVersion = installed,
                .deploy = deploy,
                .password = pw,
                .repairSubuid = repairSubuid,
                .out = out,
                .env = env,
                .json = json};
  return executeUpdate(run);
}

// Declares the command, ties its flags to an options object and sets the action that runs the
// update. The one optional argument is the host, which runServerUpdate reads as args[0].
void registerServerUpdate(Command& server) {
  auto& c = server.AddCommand({
      .usage = "update [host]",
      .shortHelp = "Update a Vorl Server to the latest release",
      .longHelp =
          "Update an existing Vorl Server by downloading the latest release\nand restarting the "
          "service.\n\nConnects via SSH as the 'vorl' user (port 22).\nWithout a host argument, displays "
          "configured servers to pick from.\n\nExamples:\n"
          "  vorl server update vorl@vorl.example.com\n"
          "  vorl server update vorl.example.com\n"
          "  vorl server update 203.0.113.10 --dry-run\n"
          "  vorl server update --version v0.3.0",
      .args = MaximumNArgs(1),
  });
  // The options belong to the command instead of being a local variable: the flags write into them
  // during parsing and the action reads them by reference long after this function has returned.
  auto& o = c.NewOptions<serverUpdateOptions>();
  c.BoolFlag(&o.dryRun, "dry-run", 0, "Show what would change without executing");
  c.BoolFlag(&o.verbose, "verbose", 0, "Stream all remote command output");
  c.StringFlag(&o.version, "version", 0, "Release tag to deploy, e.g. v0.3.0 (default: latest)");
  // Ctrl+C ends the update in order: the running step stops, on the host
  // too, and the log is closed.
  c.Annotate("interruptible", "true");
  c.BoolFlag(&o.json, "json", 0,
             "The update's progress as JSON lines on standard output; questions go to standard error");
  c.SetAction([&o](Invocation& inv) -> core::Status {
    // The same release service as the install's, mirror included.
    updateEnv env;
    // Resolved before any connection is made, so a bad release address ends the command without
    // touching the server.
    env.releasesBaseURL = VORL_TRY(serverReleasesBaseURL());
    if (!o.json) return runServerUpdate(inv.out, inv.args, o, env, inv.ctx);
    // With JSON events the update writes to the output supplied by the wrapper, not to inv.out.
    // The non-null json pointer is what makes executeUpdate run quietly, attach the event hooks
    // and fill in the summary.
    return withJsonEvents(inv, provision::Flow::Update, [&](core::Output& out, jsonMode& json) {
      return runServerUpdate(out, inv.args, o, env, inv.ctx, &json);
    });
  });
}

}  // namespace vorl::cmd
