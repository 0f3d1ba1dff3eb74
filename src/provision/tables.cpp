// The three flows' tables: every step in its group and order, the modes it
// runs in and the answers it consumes. This is the only place steps are
// listed; the plans, the resume and the runs are read from here.
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "core/strings.h"
#include "provision/table.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "steps/base.h"
#include "steps/caddy.h"
#include "steps/ci.h"
#include "steps/deploy.h"
#include "steps/firewall.h"
#include "steps/incus.h"
#include "steps/tailscale.h"
#include "steps/users.h"
#include "ui/palette.h"

namespace vorl::provision {

namespace {

using A = Answer;
// Caddy's configuration and Tailscale serve both receive this port, so the two server modes agree
// on where the platform listens locally.
constexpr int kPlatformPort = remote::kPlatformLocalPort;
constexpr ModeSet kPublic = Bit(steps::Mode::Public);
constexpr ModeSet kTailscale = Bit(steps::Mode::Tailscale);
constexpr ModeSet kCI = Bit(steps::Mode::CI);

// The steps a server install and a CI runner share, from the packages to
// the firewall's persistence.
std::vector<Step> baseSteps() {
  // Rows here leave `modes` at the default, and each table builder narrows them afterwards. Only
  // user and before-rules name answers: user consumes a secret and so runs on each attempt,
  // before-rules runs again when the mode changes, and the others are skipped once recorded as
  // done. The upgrade and subuid steps get an empty password here, where the update table passes
  // the vorl user's.
  return {
      {.id = "deps",
       .label = "System dependencies",
       .group = "System",
       .run = [](Env& e) { return steps::InstallSystemDeps(e.ctx, e.remote, e.log, e.onLine); }},
      {.id = "upgrade",
       .label = "Upgrade packages",
       .group = "System",
       .run = [](Env& e) { return steps::UpgradeSystemPackages(e.ctx, e.remote, e.log, e.onLine, ""); }},
      {.id = "node",
       .label = "Node.js",
       .group = "System",
       .run = [](Env& e) { return steps::InstallNode(e.ctx, e.remote, e.log, e.onLine); }},
      {.id = "incus",
       .label = "Incus",
       .group = "System",
       .run = [](Env& e) { return steps::InstallIncus(e.ctx, e.remote, e.log, e.onLine); }},
      {.id = "subuid",
       .label = "Subuid ranges",
       .group = "System",
       .run = [](Env& e) { return steps::ConfigureSubuidRange(e.ctx, e.remote, e.log, ""); }},
      {.id = "user",
       .label = "Vorl user",
       .group = "System",
       .consumes = {A::VorlPassword},
       .run = [](Env& e) { return steps::SetupVorlUser(e.ctx, e.remote, e.log, e.in.cfg.VorlUserPassword); }},
      {.id = "extrausers",
       .label = "NSS extrausers",
       .group = "System",
       .run = [](Env& e) { return steps::ConfigureNssExtrausers(e.ctx, e.remote, e.log); }},
      {.id = "modules",
       .label = "Kernel modules",
       .group = "Network",
       .run = [](Env& e) { return steps::SetupBrNetfilter(e.ctx, e.remote, e.log); }},
      {.id = "sysctl",
       .label = "Network forwarding",
       .group = "Network",
       .run = [](Env& e) { return steps::SetupSysctl(e.ctx, e.remote, e.log); }},
      {.id = "bridge",
       .label = "Incus bridge",
       .group = "Network",
       .run = [](Env& e) { return steps::SetupIncusNetwork(e.ctx, e.remote, e.log); }},
      {.id = "profile",
       .label = "Incus profile",
       .group = "Network",
       .run = [](Env& e) { return steps::SetupIncusProfile(e.ctx, e.remote, e.log); }},
      {.id = "iptables",
       .label = "Firewall rules",
       .group = "Network",
       .run = [](Env& e) { return steps::SetupIptables(e.ctx, e.remote, e.log); }},
      {.id = "before-rules",
       .label = "Firewall persistence",
       .group = "Network",
       .consumes = {A::Mode},
       .run = [](Env& e) { return steps::WriteUFWBeforeRules(e.ctx, e.remote, e.log, e.in.mode); }},
  };
}

// The platform's files: the release (not on a CI host, whose workflow
// deploys the commit under test), the data directory, the images, the
// environment, the app's key and the ownership of it all.
std::vector<Step> platformSteps() {
  // Row order carries data: images fills e.in.fingerprints before env writes them out, and
  // ownership comes last so that it follows the rows that put files in place. The mode set on
  // release keeps it out of the CI table; the other rows keep the default and reach both tables.
  return {
      {.id = "release",
       .label = "Download release",
       .group = "Vorl Platform",
       .modes = kServerModes,
       .consumes = {A::Release},
       .run =
           [](Env& e) {
             // The release tag is the only download input that counts as an answer. New URLs or a
             // new token alone do not make a completed download run again, while a changed tag
             // does.
             return steps::DownloadRelease(e.ctx, e.remote, e.log, e.in.tarballURL, e.in.checksumURL,
                                           e.in.releaseToken, e.onLine, {.sudo = true});
           }},
      {.id = "data-dir",
       .label = "Data directory",
       .group = "Vorl Platform",
       .run = [](Env& e) { return steps::CreateDataDirectory(e.ctx, e.remote, e.log); }},
      {.id = "images",
       .label = "Vorl base images",
       .group = "Vorl Platform",
       .consumes = {A::BaseImage},
       .provides = {A::ImageFingerprints},
       .run = [](Env& e) -> core::Status {
         // The fingerprints are handed on in memory and SaveAnswers does not store them. Env
         // consumes secrets, so it runs on each attempt, and Decide then runs this row as well to
         // give it fresh values.
         e.in.fingerprints =
             VORL_TRY(steps::DownloadIncusImages(e.ctx, e.remote, e.in.cfg.BaseImages, e.log, e.onLine));
         return {};
       }},
      {.id = "env",
       .label = "Environment configuration",
       .group = "Vorl Platform",
       .consumes = {A::AppSecret, A::SessionPassword, A::App, A::PlatformHost, A::AdminUser,
                    A::ImageFingerprints},
       .run =
           [](Env& e) {
             const auto& c = e.in.cfg;
             // The mode is read here although `consumes` does not name it. The row runs on each
             // attempt because of its secrets, so a changed mode still reaches the environment.
             const bool ci = e.in.mode == steps::Mode::CI;
             steps::EnvironmentConfig env{
                 .GitHubAppID = c.GitHubAppID,
                 .GitHubAppClientID = c.GitHubAppClientID,
                 .GitHubAppClientSecret = c.GitHubAppClientSecret,
                 .SessionPassword = ci ? "" : c.SessionPassword,    // a CI host has no session password
                 .OAuthRedirectURL = ci ? "" : c.OAuthRedirectURL,  // nor a redirect URL
                 .PlatformHost = c.PlatformHost,
                 .AdminGitHubUser = c.AdminGitHubUser,
             };
             return steps::WriteEnvironment(e.ctx, e.remote, e.log, e.in.fingerprints, env);
           }},
      {.id = "app-key",
       .label = "Upload GitHub App private key",
       .group = "Vorl Platform",
       .consumes = {A::AppSecret},
       .run =
           [](Env& e) { return steps::UploadPrivateKey(e.ctx, e.remote, e.log, e.in.cfg.GitHubAppKeyPath); }},
      {.id = "ownership",
       .label = "File ownership",
       .group = "Vorl Platform",
       .run = [](Env& e) { return steps::ConfigureOwnership(e.ctx, e.remote, e.log); }},
  };
}

Step adminSSH() {
  return {
      .id = "admin-ssh",
      .label = "Admin SSH setup",
      .group = "Services",
      .consumes = {A::AdminUser},
      .run = [](Env& e) { return steps::SetupSSHGateway(e.ctx, e.remote, e.log, e.in.cfg.AdminGitHubUser); }};
}

Step systemdService() {
  return {.id = "service",
          .label = "Systemd service",
          .group = "Services",
          .consumes = {A::Mode},
          .run = [](Env& e) { return steps::SetupSystemdService(e.ctx, e.remote, e.log, e.in.mode); },
          .planLabel = [](const Inputs& in) -> std::string {
            // Only the plan's wording differs by mode. The state is keyed by the label, which
            // stays the same, so a completed service row is recognised in either mode and runs
            // again only because Mode is among its answers.
            return in.mode == steps::Mode::CI ? "Systemd service (CI — unit file only)" : "Systemd service";
          }};
}

// The install's Tailscale steps. "Tailscale authentication" is the wait
// for the login that "Connect Tailscale" does; it is shown as its own line.
std::vector<Step> tailscaleSteps() {
  auto inWizard = [](const Inputs& in) { return in.cfg.TailscaleReady; };
  auto readyReason = [inWizard](Env& e) -> std::optional<std::string> {
    if (inWizard(e.in)) return "completed in wizard";
    return std::nullopt;
  };
  // Beyond giving a reason, this stores the probe's result in e.in.tailscaleConnected, which the
  // tailscale-auth row reads next. A login finished in the wizard returns first, so the host is
  // not probed and the flag keeps its value.
  auto connectedReason = [readyReason](Env& e) -> std::optional<std::string> {
    if (auto r = readyReason(e)) return r;
    e.in.tailscaleConnected = steps::CheckTailscaleConnected(e.ctx, e.remote);
    if (e.in.tailscaleConnected) return "already connected";
    return std::nullopt;
  };
  return {
      {.id = "tailscale",
       .label = "Tailscale",
       .group = "Infrastructure",
       .modes = kTailscale,
       .run = [](Env& e) { return steps::InstallTailscale(e.ctx, e.remote, e.log, e.onLine); },
       .skipIf = readyReason},
      {.id = "tailscale-connect",
       .label = "Connect Tailscale",
       .group = "Infrastructure",
       .modes = kTailscale,
       .run =
           [](Env& e) {
             return steps::ConnectTailscale(e.ctx, e.remote, e.log, [&](const std::string& url) {
               e.out.Printf("\n  {}\n  {}\n\n", ui::MutedStyle().Render("Open this URL to authenticate:"),
                            ui::HighlightStyle().Render(url));
             });
           },
       .skipIf = connectedReason,
       .printsWhileRunning = true},
      {.id = "tailscale-auth",
       .label = "Tailscale authentication",
       .group = "Infrastructure",
       .modes = kTailscale,
       .run = [](Env&) -> core::Status { return {}; },
       .skipIf = [readyReason](Env& e) -> std::optional<std::string> {
         // Both branches end in a reason, so the row is shown as skipped and its empty run has
         // nothing to do: completed in wizard, already connected when the probe found a login, or
         // completed with Connect Tailscale when the connect row did it.
         if (auto r = readyReason(e)) return r;
         return e.in.tailscaleConnected ? "already connected" : "completed with Connect Tailscale";
       }},
      {.id = "tailscale-name",
       .label = "Detect Tailscale FQDN",
       .group = "Infrastructure",
       .modes = kTailscale,
       .run = [](Env& e) -> core::Status {
         // Platform host and redirect URL are derived from the detected name, and env reads both
         // later, so this row must come before it. The `when` below keeps the row if the wizard
         // finished the login, in which case skipIf marks it skipped, or if no name is known yet;
         // a known name without a wizard login leaves it out.
         auto fqdn = VORL_TRY(steps::GetTailscaleFQDN(e.ctx, e.remote));
         e.in.cfg.TailscaleFQDN = e.in.cfg.PlatformHost = fqdn;
         e.in.cfg.OAuthRedirectURL = "https://" + fqdn + "/auth/github";
         return {};
       },
       .when = [](const Inputs& in) { return in.cfg.TailscaleReady || in.cfg.TailscaleFQDN.empty(); },
       .skipIf = readyReason},
      {.id = "tailscale-operator",
       .label = "Tailscale operator",
       .group = "Infrastructure",
       .modes = kTailscale,
       .run = [](Env& e) { return steps::SetupTailscaleOperator(e.ctx, e.remote, e.log, "vorl"); }},
      {.id = "tailscale-serve",
       .label = "Tailscale serve",
       .group = "Infrastructure",
       .modes = kTailscale,
       .run = [](Env& e) { return steps::SetupTailscaleServe(e.ctx, e.remote, e.log, kPlatformPort); }},
  };
}

// A new login through the gateway with the operator's own credentials:
// what must work before port 22 goes to it and before the system sshd stops.
core::Status gatewayAdmitsOperator(Env& e) {
  // Called by the redirect row and again by the lockdown row. With no callback set, the check
  // passes at once and both rows go ahead.
  if (!e.in.gatewayLogin) return {};
  e.log.Info("Checking that a new SSH login through the gateway admits the operator");
  if (auto st = e.in.gatewayLogin(e.ctx); !st) {
    // A cancelled run also makes the login fail; its own error goes back unchanged, so it is not
    // reported as a refused key.
    if (e.ctx.Done()) return st;
    // In Tailscale mode the gateway is reached over the tailnet, which this
    // machine may not be on: only a refusal counts there, not a host that
    // cannot be reached from here.
    if (e.in.mode == steps::Mode::Tailscale &&
        st.error().message().find("Permission denied") == std::string::npos) {
      // The decision rests on the text Permission denied, which OpenSSH prints when authentication
      // fails. In Tailscale mode a timeout therefore passes with this note, while the same timeout
      // in Public mode falls through to the failure below.
      e.log.Info(
          "The gateway could not be reached from here to check the login ({}); in Tailscale mode it is "
          "reached over the tailnet",
          st.error().message());
      return {};
    }
    // The statement about port 22 holds for both callers: the redirect row fails before it changes
    // anything, and a failure in the lockdown row undoes the redirect of the same block.
    return core::Fail(core::Errorf(
        st.error(),
        "a new SSH login to the gateway (port 2200, as vorl) was refused, so port 22 stays with the system "
        "sshd: the gateway admits the SSH keys of GitHub user {:?}, and none of them is the key this install "
        "connected with. Add that key to {:?}'s GitHub account, or choose an administrator whose key you "
        "use, "
        "and run the install again ({})",
        e.in.cfg.AdminGitHubUser, e.in.cfg.AdminGitHubUser, st.error().message()));
  }
  return {};
}

// The gateway's public host key, read over the connection that is already
// trusted, recorded for the host's names: the next connection to port 22
// (which now reaches the gateway) meets the key it expects.
core::Status pinGatewayKey(Env& e) {
  if (!e.in.pinGatewayKey) return {};
  auto key = remote::RunSudo(e.ctx, e.remote, "ssh-keygen -y -f /usr/local/lib/vorl/host_key");
  // A failed call, a non-zero exit and empty output are treated alike: the redirect is already in
  // place, so a missing key costs only a prompt and does not fail the row.
  if (!key || key->ExitCode != 0 || core::TrimSpace(key->Stdout).empty()) {
    e.log.Info("Could not read the gateway's host key; the next connection will ask about it");
    return {};
  }
  // An error from the callback does fail the redirect row, whose undo then takes the redirect out
  // again.
  return e.in.pinGatewayKey(std::string(core::TrimSpace(key->Stdout)));
}

// Row order is run order: the Tailscale rows come before the platform files, because env needs the
// detected host name, and the hand-over block stands at the end.
Table buildInstallTable() {
  Table t;
  t.push_back({.id = "hostname",
               .label = "Set hostname",
               .group = "System",
               .consumes = {A::Hostname},
               .run =
                   [](Env& e) {
                     return steps::SetHostname(e.ctx, e.remote, e.log, e.in.cfg.CurrentHostname,
                                               e.in.cfg.NewHostname);
                   },
               .when = [](const Inputs& in) { return in.cfg.NewHostname != in.cfg.CurrentHostname; }});
  for (auto& s : baseSteps()) t.push_back(std::move(s));
  t.push_back(
      {.id = "caddy", .label = "Caddy", .group = "Infrastructure", .modes = kPublic, .run = [](Env& e) {
         return steps::InstallCaddy(e.ctx, e.remote, e.log, e.onLine);
       }});
  t.push_back({.id = "caddy-config",
               .label = "Caddy configuration",
               .group = "Infrastructure",
               .modes = kPublic,
               .consumes = {A::Domain},
               .run = [](Env& e) {
                 return steps::ConfigureCaddy(e.ctx, e.remote, e.log, e.in.cfg.Domain, kPlatformPort);
               }});
  for (auto& s : tailscaleSteps()) t.push_back(std::move(s));
  for (auto& s : platformSteps()) t.push_back(std::move(s));
  t.push_back(adminSSH());
  t.push_back(systemdService());
  // The gateway's programs and configuration come from the unpacked
  // release: a release downloaded again (a newer one on a resumed run) is
  // deployed again, or the host keeps the previous release's gateway.
  t.push_back({.id = "gateway",
               .label = "Vorl SSH gateway",
               .group = "Services",
               .run = [](Env& e) { return steps::SetupVorlSshd(e.ctx, e.remote, e.log); },
               .after = {"release"}});
  t.push_back({.id = "unattended", .label = "Unattended upgrades", .group = "Security", .run = [](Env& e) {
                 return steps::ConfigureUnattendedUpgrades(e.ctx, e.remote, e.log);
               }});
  t.push_back({.id = "fail2ban", .label = "Fail2ban", .group = "Security", .run = [](Env& e) {
                 return steps::ConfigureFail2ban(e.ctx, e.remote, e.log);
               }});
  t.push_back(
      {.id = "ufw", .label = "UFW firewall", .group = "Security", .consumes = {A::Mode}, .run = [](Env& e) {
         return steps::SetupUFW(e.ctx, e.remote, e.log, e.in.mode, e.in.sshPort);
       }});
  // The hand-over, last of all: port 22 goes to the gateway and the system
  // sshd stops only once a new login through the gateway, with the
  // operator's own key, has worked. If anything after the redirect fails,
  // the hand-over is undone, so the operator can still log in as before
  // and run the install again.
  t.push_back({.id = "redirect",
               .label = "SSH port redirect",
               .group = "Security",
               .consumes = {A::Mode},
               .run = [](Env& e) -> core::Status {
                 // The order keeps a way in: the login is proved first, port 22 moves second, and
                 // the key is pinned last. VORL_CHECK leaves at the first error, and undoIfFailed
                 // covers a failure that comes after the redirect is already in place.
                 VORL_CHECK(gatewayAdmitsOperator(e));
                 VORL_CHECK(steps::SetupSshRedirect(e.ctx, e.remote, e.log, e.in.mode));
                 return pinGatewayKey(e);
               },
               .block = "hand-over",
               .undo = [](Env& e) -> core::Status {
                 // If removing the redirect fails, the pinned key stays, since port 22 may then
                 // still lead to the gateway.
                 VORL_CHECK(steps::RemoveSshRedirect(e.ctx, e.remote, e.log, e.in.mode));
                 return e.in.unpinGatewayKey ? e.in.unpinGatewayKey() : core::Status{};
               },
               .undoIfFailed = true});
  t.push_back(
      {.id = "lockdown",
       .label = "SSH lockdown",
       .group = "Security",
       .run = [](Env& e) -> core::Status {
         // A resumed run can skip the redirect row when it is recorded as done, so this row does
         // its own login check before it stops the system sshd.
         VORL_CHECK(gatewayAdmitsOperator(e));
         // The list is filled through the pointer and read by the undo below, so both must work on
         // the same Inputs; a fresh Inputs starts with an empty list.
         return steps::LockdownSSH(e.ctx, e.remote, e.log, &e.in.sshUnitsStopped);
       },
       .block = "hand-over",
       .undo = [](Env& e) { return steps::RestoreSystemSSH(e.ctx, e.remote, e.log, e.in.sshUnitsStopped); },
       .undoIfFailed = true});
  t.push_back({.id = "verify",
               .label = "Verify installation",
               .group = "Security",
               .consumes = {A::Mode},
               .run = [](Env& e) -> core::Status {
                 // The results are stored and the row succeeds whatever they say, so a failed
                 // check does not by itself roll back the hand-over.
                 e.in.verification = steps::VerifyInstallation(e.ctx, e.remote, e.log, e.in.mode);
                 return {};
               },
               .block = "hand-over"});
  t.push_back({.id = "marker",
               .label = "Installation marker",
               .group = "Security",
               .consumes = {A::Release, A::Mode},
               .run =
                   [](Env& e) {
                     // Last row of the block. If it fails, its own undo removes the marker, then
                     // lockdown and redirect are undone in that order; verify changes nothing that
                     // needs an undo and has none.
                     return steps::WriteInstallationMarker(e.ctx, e.remote, e.log, e.in.release.Tag,
                                                           e.in.mode, "");
                   },
               .block = "hand-over",
               // A marker left by a failed hand-over would make every later
               // run stop at "already installed".
               .undo = [](Env& e) { return steps::RemoveInstallationMarker(e.ctx, e.remote, e.log); },
               .undoIfFailed = true});
  // The shared rows carry kAllModes, which would let them through in CI mode too. The test is for
  // exact equality, so narrower rows such as caddy, tailscale and release keep their own sets.
  for (auto& s : t)
    if (s.modes == kAllModes) s.modes = kServerModes;
  return t;
}

Table buildCIRunnerTable() {
  Table t = baseSteps();
  // A CI host gets no release: its workflow deploys the commit under test.
  for (auto& s : platformSteps())
    if (s.modes & kCI) t.push_back(std::move(s));
  t.push_back(adminSSH());
  // The label is also the state key, so progress is kept per SSH user: after a run as root, a run
  // as ubuntu looks up "Admin SSH keys for ubuntu", finds nothing and deploys the keys for that
  // account.
  t.push_back({.id = "admin-keys",
               .label = "Admin SSH keys for",
               .group = "Services",
               .consumes = {A::AdminUser},
               .run =
                   [](Env& e) {
                     return steps::DeployAdminSSHKeys(e.ctx, e.remote, e.log, e.in.sshUser,
                                                      e.in.cfg.AdminGitHubUser);
                   },
               .dynamicLabel = [](const Inputs& in) { return "Admin SSH keys for " + in.sshUser; }});
  t.push_back(systemdService());
  // The user row consumes the password and so runs on each attempt; Decide then finds its id in
  // `after` and runs this row too, with the reason "follows user".
  t.push_back({.id = "sudoers",
               .label = "CI sudoers drop-in",
               .group = "Services",
               .run = [](Env& e) { return steps::WriteCISudoers(e.ctx, e.remote, e.log); },
               .after = {"user"}});
  t.push_back({.id = "unattended", .label = "Unattended upgrades", .group = "Security", .run = [](Env& e) {
                 return steps::ConfigureUnattendedUpgrades(e.ctx, e.remote, e.log);
               }});
  t.push_back({.id = "fail2ban", .label = "Fail2ban", .group = "Security", .run = [](Env& e) {
                 return steps::ConfigureFail2ban(e.ctx, e.remote, e.log);
               }});
  t.push_back(
      {.id = "ufw",
       .label = "UFW firewall",
       .group = "Security",
       .run = [](Env& e) { return steps::SetupUFW(e.ctx, e.remote, e.log, steps::Mode::CI, e.in.sshPort); },
       .planLabel = [](const Inputs&) -> std::string { return "UFW firewall (CI — port 22 only)"; }});
  t.push_back({.id = "verify",
               .label = "Verify installation",
               .group = "Security",
               .run = [](Env& e) -> core::Status {
                 e.in.verification = steps::VerifyInstallation(e.ctx, e.remote, e.log, steps::Mode::CI);
                 e.log.Info("Skipping SSH lockdown (CI mode — standard SSH retained)");
                 return {};
               }});
  t.push_back(
      {.id = "runner",
       .label = "Install and configure runner",
       .group = "GitHub Actions Runner",
       .consumes = {A::RunnerRepo, A::RunnerToken},
       .run =
           [](Env& e) {
             return steps::InstallActionsRunner(e.ctx, e.remote, e.in.runnerRepo, e.in.runnerToken,
                                                steps::kRunnerLabels, e.log, e.onLine);
           },
       .planLabel = [](const Inputs& in) { return "Install and configure runner (" + in.runnerRepo + ")"; }});
  // Written last: a host without it is one the command resumes.
  t.push_back(
      {.id = "marker", .label = "Installation marker", .group = "GitHub Actions Runner", .run = [](Env& e) {
         return steps::WriteInstallationMarker(e.ctx, e.remote, e.log, "ci", steps::Mode::CI, "ci");
       }});
  for (auto& s : t) s.modes = kCI;
  return t;
}

// Restarts the platform's user service (as vorl).
core::Status restartService(Env& e) {
  // The streamed lines are all the error text there is: a streaming
  // command collects no output of its own.
  std::mutex mu;
  std::string said;
  // systemctl --user finds the user's service manager through XDG_RUNTIME_DIR, which a
  // non-interactive SSH command may not have set, so the path is built from the numeric user id:
  // for id 1001 it is /run/user/1001.
  auto res = remote::RunStepStream(e.ctx, e.remote, "Restart vorl",
                                   "XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user restart vorl", {},
                                   [&](std::string_view line) {
                                     e.onLine(line);
                                     std::lock_guard lock(mu);
                                     said.append(line).append("\n");
                                   });
  e.log.StepResult(res);
  if (!res.Succeeded()) {
    if (res.Err) return core::Fail(core::Wrap("service restart failed", *res.Err));
    const std::string text = res.Stderr.empty() ? said : res.Stderr;
    return core::Fail(
        core::NewError("service restart failed: exit code {}: {}", res.ExitCode, core::TrimSpace(text)));
  }
  return {};
}

// The server update: optional repairs that need the vorl user's password,
// then the new release, the restart and the wait for its health.
Table buildUpdateTable() {
  Table t;
  t.push_back(
      {.id = "subuid",
       .label = "Subuid ranges",
       .group = "System",
       .run = [](Env& e) { return steps::ConfigureSubuidRange(e.ctx, e.remote, e.log, e.in.updatePassword); },
       .when = [](const Inputs& in) { return in.repairSubuid; }});
  // A password is only ever asked for with a reason that needs root; the
  // package upgrade runs whenever one was given.
  t.push_back({.id = "upgrade",
               .label = "Upgrade packages",
               .group = "System",
               .run =
                   [](Env& e) {
                     return steps::UpgradeSystemPackages(e.ctx, e.remote, e.log, e.onLine,
                                                         e.in.updatePassword);
                   },
               .when = [](const Inputs& in) { return !in.updatePassword.empty(); }});
  t.push_back({.id = "release",
               .label = "Download release",
               .group = "Update",
               .run =
                   [](Env& e) {
                     // The undo depends on keepPrevious: the build set aside here is the one
                     // RestorePreviousRelease brings back. undoIfFailed is not set, so a download
                     // that itself fails does not start a restore.
                     return steps::DownloadRelease(e.ctx, e.remote, e.log, e.in.tarballURL, e.in.checksumURL,
                                                   e.in.releaseToken, e.onLine, {.keepPrevious = true});
                   },
               .when = [](const Inputs& in) { return in.deploy; },
               // The previous build is kept until the new one answers
               // healthy; if it does not, it is put back and restarted.
               .block = "deploy",
               .undo = [](Env& e) -> core::Status {
                 // Files first, then the restart, so the service comes up on the restored build.
                 // If the restore fails, its error returns and no restart is tried.
                 VORL_CHECK(steps::RestorePreviousRelease(e.ctx, e.remote, e.log, false));
                 return restartService(e);
               }});
  // Has no undo of its own: a failed restart falls back on the release row's undo, which restores
  // the old build and restarts again.
  t.push_back({.id = "restart",
               .label = "Restart service",
               .group = "Deploy",
               .run = restartService,
               .when = [](const Inputs& in) { return in.deploy; },
               .block = "deploy"});
  t.push_back({.id = "health",
               .label = "Verify health",
               .group = "Deploy",
               .run = [](Env& e) -> core::Status {
                 const std::string url = fmt::format("https://{}/api/v1/health", e.in.healthHost);
                 // With -f, curl exits non-zero on an HTTP error status, and --max-time 5 limits
                 // each probe to five seconds. The quoting keeps the URL a single shell word
                 // whatever the host text holds.
                 const std::string cmd = "curl -sf --max-time 5 " + ssh::ShellQuote(url) + " 2>/dev/null";
                 const auto& h = e.in.health;
                 e.log.Info("Waiting for {} to report version {}", url, e.in.release.Version);
                 // The first pause gives the restarted service time to come up. WaitFor gives
                 // false when the run is cancelled, and then the context's error is returned
                 // rather than a health failure.
                 if (!e.ctx.WaitFor(h.first)) return core::Fail(e.ctx.Err());
                 for (int i = 0; i < h.probes; ++i) {
                   auto res = remote::RunStep(e.ctx, e.remote, "Health check", cmd, {.allowFailure = true});
                   // Checked before the result, because a cancelled command can also look like a
                   // failed probe.
                   if (e.ctx.Done()) return core::Fail(e.ctx.Err());
                   // The version has to match as well as the status, so an old process that still
                   // answers ok does not end the wait.
                   if (res.ExitCode == 0 && !res.Err &&
                       HealthReportsVersion(res.Stdout, e.in.release.Version)) {
                     e.log.Info("Health endpoint reports version {}", e.in.release.Version);
                     return {};
                   }
                   // No pause follows the last probe: with 15 probes there are 14 pauses of 2
                   // seconds.
                   if (i + 1 < h.probes && !e.ctx.WaitFor(h.interval)) return core::Fail(e.ctx.Err());
                 }
                 // The reported time is interval times probes, by default 2 s times 15, or 30 s;
                 // the first pause and the probes' own duration are not counted.
                 const auto waited = std::chrono::duration_cast<std::chrono::seconds>(h.interval * h.probes);
                 return core::Fail(core::NewError("health endpoint not responding with version {} after {}s",
                                                  e.in.release.Version, waited.count()));
               },
               .when = [](const Inputs& in) { return in.deploy; },
               .block = "deploy"});
  // Stands outside the deploy block, after health, because removing the kept build ends the
  // possibility of a rollback; a failure here does not undo the healthy release.
  t.push_back({.id = "drop-previous",
               .label = "Remove previous release",
               .group = "Deploy",
               .run = [](Env& e) { return steps::DropPreviousRelease(e.ctx, e.remote, e.log, false); },
               .when = [](const Inputs& in) { return in.deploy; }});
  // noState makes Decide pass over the saved state, so each applicable row is set to Run. The mode
  // set covers both server modes, and CI mode gets no rows from this table.
  for (auto& s : t) {
    s.modes = kServerModes;
    s.noState = true;
  }
  return t;
}

}  // namespace

// The static is built on the first call, once even if several threads arrive together, and lasts
// until the program ends. Decisions hold pointers to its rows, so the table has to stay in place
// and unchanged.
const Table& InstallTable() {
  static const Table t = buildInstallTable();
  return t;
}
const Table& CIRunnerTable() {
  static const Table t = buildCIRunnerTable();
  return t;
}
const Table& UpdateTable() {
  static const Table t = buildUpdateTable();
  return t;
}
const Table& TableOf(Flow f) {
  switch (f) {
    case Flow::Install:
      return InstallTable();
    case Flow::CIRunner:
      return CIRunnerTable();
    case Flow::Update:
      return UpdateTable();
  }
  // Reached only for a value outside the enum, where the install table stands in.
  return InstallTable();
}

}  // namespace vorl::provision
