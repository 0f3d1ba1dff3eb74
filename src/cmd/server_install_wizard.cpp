/*
 * Collects what a server install needs to know, either by asking in terminal forms or by taking
 * answers already loaded from a file, and fills one configuration with it. Both ways share the
 * steps that join the tailnet, store the GitHub App and finish the configuration. The platform's
 * host name must be known before a new app is created, so in Tailscale mode the host is renamed
 * and joined to the tailnet in the middle of the questions. Values saved by an earlier attempt
 * serve as form defaults or replace the login. DNS and SSH key lookups only print advice, whereas
 * a failed form or action ends the run.
 */
#include "cmd/server_install_wizard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>

#include "core/env.h"
#include "core/signals.h"
#include "core/strings.h"
#include "ssh/quote.h"
#include "steps/tailscale.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

namespace {

const char* const kMarker = "->";

// The wizard's own questions use the stock form theme.
tui::ProgramOptions formOptions(core::Output& out) {
  tui::ProgramOptions o;
  o.io = &out;
  return o;
}

// Runs one form to its end and turns the form library's abort into errWizardCancelled, so that
// callers have one error to test for whichever question was left. Other errors pass through
// unchanged.
core::Status runForm(core::Output& out, std::vector<tui::FieldRef> fields) {
  auto st = tui::Form(std::move(fields)).Theme(ui::StockFormTheme()).Run(formOptions(out));
  if (!st && st.error().Is(tui::ErrUserAborted())) return core::Fail(errWizardCancelled());
  return st;
}

// Adapts a plain check function to the form's callback type. Only the function pointer is
// captured, so the validator does not depend on any local of the caller.
tui::TextInput::Validator validator(core::Status (*check)(std::string_view)) {
  return [check](const std::string& s) { return check(s); };
}

std::string joinedOrNone(const std::vector<std::string>& ips) {
  return ips.empty() ? std::string("none detected") : fmt::format("{}", fmt::join(ips, ", "));
}

core::Result<std::string> collectHostname(core::Output& out, const std::string& def) {
  out.Print("\n" + ui::BoldStyle().Render("Server Hostname") + "\n");
  out.Print(
      ui::MutedStyle().Render("The hostname identifies this machine on the network. In Tailscale mode") +
      "\n");
  out.Print(ui::MutedStyle().Render("it also sets the Tailscale FQDN (<hostname>.<tailnet>.ts.net).") +
            "\n\n");
  // The form edits this variable in place through the pointer given to Value, so starting it at
  // the default means that confirming without typing returns the default.
  std::string name = def;
  VORL_CHECK(runForm(out, {tui::Input()
                               .Title("Hostname")
                               .Description("Leave unchanged to keep the current hostname.")
                               .CharLimit(253)
                               .Validate(validator(remote::ValidateHostname))
                               .Value(&name)}));
  return name;
}

// Prints what the host resolves the domain to against its public
// addresses; a failed or empty lookup prints nothing.
void checkDomainDNS(core::Output& out, const ssh::RemoteRunner& r, const std::string& domain,
                    const std::vector<std::string>& ips) {
  // The domain passed the domain pattern; quoted all the same.
  auto res = r.Run("dig +short " + ssh::ShellQuote(domain));
  // A failed connection, a host without dig and an empty answer are all passed over silently: the
  // lookup is advice, and the domain is accepted either way.
  if (res && res->ExitCode == 0) {
    const std::string resolved(core::TrimSpace(res->Stdout));
    if (!resolved.empty()) out.Print(dnsCheckLine(domain, resolved, ips));
  }
}

// The domain is looked up only after the form has accepted it, so the lookup sees a name that
// passed ValidateDomain. A mismatch prints a warning and the domain is still returned, since the
// DNS record may be set later.
core::Result<std::string> collectDomainConfig(core::Output& out, const ssh::RemoteRunner& r,
                                              const std::vector<std::string>& ips, const std::string& def) {
  out.Printf("\n{} Public IP(s): {}\n\n", ui::MutedStyle().Render("Detected"), joinedOrNone(ips));
  std::string domain = def;
  VORL_CHECK(
      runForm(out, {tui::Input()
                        .Title("Domain name")
                        .Description("Point a DNS A record to the server's public IP before continuing.")
                        .Placeholder("vorl.example.com")
                        .CharLimit(253)
                        .Validate(validator(remote::ValidateDomain))
                        .Value(&domain)}));
  checkDomainDNS(out, r, domain, ips);
  return domain;
}

// The lookup of the user's keys does not affect the result: a login without public keys brings a
// warning and is returned all the same.
core::Result<std::string> collectAdminUser(core::Output& out, const ssh::RemoteRunner& r,
                                           const std::string& def) {
  out.Print("\n" + ui::BoldStyle().Render("Admin Access") + "\n");
  out.Print(ui::MutedStyle().Render("This GitHub user's SSH keys will authorize host administration.") +
            "\n\n");
  std::string login = def;
  VORL_CHECK(runForm(out, {tui::Input()
                               .Title("GitHub username")
                               .CharLimit(39)
                               .Validate(validator(remote::ValidateGitHubUser))
                               .Value(&login)}));
  validateAdminSSHKeys(out, r, login);
  return login;
}

core::Result<std::string> collectVorlPassword(core::Output& out) {
  out.Print("\n" + ui::BoldStyle().Render("Vorl User Password") + "\n");
  out.Print(ui::MutedStyle().Render("Used for sudo during maintenance. Store it in a password manager.") +
            "\n\n");
  for (;;) {
    // Declared inside the loop so that both fields start empty again after a mismatch. The loop
    // ends with a matching pair or with an error from the form, such as a cancelled wizard.
    std::string pw, confirm;
    VORL_CHECK(runForm(out, {tui::Input()
                                 .Title("Password")
                                 .Echo(tui::EchoMode::Password)
                                 .Validate(validator(remote::ValidateVorlPassword))
                                 .Value(&pw),
                             tui::Input()
                                 .Title("Confirm password")
                                 .Echo(tui::EchoMode::Password)
                                 .Validate([](const std::string& s) -> core::Status {
                                   // This tests only that something was typed. The two entries are
                                   // compared after the form has finished, when both variables
                                   // hold their final values.
                                   if (s.empty()) return core::Fail("please confirm the password");
                                   return {};
                                 })
                                 .Value(&confirm)}));
    if (pw == confirm) return pw;
    out.Printf("\n{} Passwords do not match. Please try again.\n\n", ui::ErrorStyle().Render("Error:"));
  }
}

void showLivepatchAdvisory(core::Output& out) {
  out.Print("\n" + ui::WarningStyle().Render("Ubuntu Livepatch Advisory") + "\n\n");
  for (const char* line : {"  Vorl establishes several security perimeters (network isolation, resource",
                           "  limits, container boundaries). It is recommended to extend that to the",
                           "  kernel as well. Livepatch applies kernel security patches without rebooting,",
                           "  keeping the host up to date without a maintenance window."})
    out.Print(ui::MutedStyle().Render(line) + "\n");
  out.Printf("\n  {} {}\n", ui::MutedStyle().Render("Free for up to 5 machines:"),
             ui::HighlightStyle().Render("https://ubuntu.com/pro"));
  out.Print(ui::MutedStyle().Render("  Setup: sudo pro attach <token> && sudo pro enable livepatch") +
            "\n\n");
}

void usePlatformHost(remote::InstallConfig& cfg, const std::string& host) {
  cfg.PlatformHost = host;
  cfg.OAuthRedirectURL = "https://" + host + "/auth/github";
}

}  // namespace

const core::Error& errWizardCancelled() {
  // A function-local static gives every caller the same sentinel object, built on first use, so it
  // does not depend on the initialization order of other globals.
  static const core::Error e = core::Error::Sentinel("cancelled");
  return e;
}

// Returns the option's value, "remote" or "local", not its label. Both can be chosen here, so it
// is up to the caller to act on "local".
core::Result<std::string> promptDeploymentTarget(core::Output& out) {
  std::string target = "remote";
  VORL_CHECK(runForm(out, {tui::Select<std::string>()
                               .Title("Deployment target")
                               .Description("Where should the Vorl Server run?")
                               .Options({{"Remote server", "remote"}, {"Local VM (coming soon)", "local"}})
                               .Value(&target)}));
  return target;
}

core::Result<std::string> promptHostInput(core::Output& out) {
  std::string host;
  VORL_CHECK(runForm(out, {tui::Input()
                               .Title("Remote host")
                               .Description("SSH connection string for the target server.")
                               .Placeholder("root@203.0.113.1")
                               .Validate([](const std::string& s) -> core::Status {
                                 if (s.empty()) return core::Fail("host is required");
                                 // Catches a user name with nothing after it: in "root@" the sign
                                 // is at index 4 and the length is 5, so 4 + 1 equals the size. A
                                 // plain host without "@" passes, and no further syntax is checked
                                 // here.
                                 const size_t at = s.find('@');
                                 if (at != std::string::npos && at + 1 == s.size())
                                   return core::Fail("hostname cannot be empty");
                                 return {};
                               })
                               .Value(&host)}));
  return host;
}

// The request is made from the server, not from the operator's machine, so it also depends on the
// server reaching GitHub. Nothing is returned: the outcome is only printed and cannot stop the
// install.
void validateAdminSSHKeys(core::Output& out, const ssh::RemoteRunner& r, const std::string& login) {
  // The login passed the GitHub name pattern; quoted all the same.
  auto res = r.Run("curl -sf " + ssh::ShellQuote(core::GitHubWebURL() + "/" + login + ".keys"));
  // With -f, curl exits with an error for an HTTP failure such as an unknown user. That case, a
  // failed command and an account without keys all end as an empty string and share one warning.
  const std::string keys = res && res->ExitCode == 0 ? std::string(core::TrimSpace(res->Stdout)) : "";
  if (keys.empty()) {
    out.Printf("{} Could not fetch SSH keys for {} — verify the username has public SSH keys on GitHub\n\n",
               ui::WarningStyle().Render("Warning:"), login);
    return;
  }
  // The count relies on the trim above. Two keys arrive as "a\nb\n"; trimmed to "a\nb" they split
  // into 2 parts, where the final line break would have added an empty third.
  const size_t count = core::Split(keys, "\n").size();
  out.Printf("{} Found {} SSH key(s) for {}\n\n", ui::SuccessStyle().Render("OK"), count, login);
}

// The whole answer is compared with each public address, so the OK line needs an answer that is
// exactly one of them. Anything else, including an empty address list, yields the warning with
// both sides shown.
std::string dnsCheckLine(const std::string& domain, const std::string& answer,
                         const std::vector<std::string>& publicIPs) {
  const std::string resolved = ui::PrintableLines(answer);  // the host's text, not ours
  for (const auto& ip : publicIPs)
    if (ip == resolved)
      return fmt::format("{} DNS verified: {} -> {}\n\n", ui::SuccessStyle().Render("OK"), domain, resolved);
  return fmt::format("{} DNS resolves to {} but server IP is {} — verify your DNS settings\n\n",
                     ui::WarningStyle().Render("Warning:"), resolved, joinedOrNone(publicIPs));
}

// ---- GitHub App questions (CLI theme) ---------------------------------------

namespace {

// Differs from runForm only in setting no theme, which leaves the form's default one. Cancelling
// is translated in the same way, so both kinds of question end the wizard with the same error.
core::Status runCLIForm(core::Output& out, std::vector<tui::FieldRef> fields) {
  auto st = tui::Form(std::move(fields)).Run(formOptions(out));
  if (!st && st.error().Is(tui::ErrUserAborted())) return core::Fail(errWizardCancelled());
  return st;
}

}  // namespace

core::Result<std::string> collectGitHubAppChoice(core::Output& out) {
  // This is the preselected option, and the string itself is the result. runWizardForms branches
  // on "create" and "existing" and fails on other text, so the values here and there must change
  // together.
  std::string choice = "create";
  VORL_CHECK(runCLIForm(
      out, {tui::Select<std::string>()
                .Title("GitHub App")
                .Description("Vorl uses a GitHub App for user authentication and repository access.")
                .Options({{"Create a new GitHub App", "create"}, {"Use an existing GitHub App", "existing"}})
                .Value(&choice)}));
  return choice;
}

// Asks in two separate forms because the second question depends on the first answer. For a
// personal account the organization stays empty.
core::Result<accountChoice> collectAccountType(core::Output& out) {
  accountChoice a{"personal", ""};
  VORL_CHECK(runCLIForm(out, {tui::Select<std::string>()
                                  .Title("Account type")
                                  .Description("Where should the GitHub App be created?")
                                  .Options({{"Personal account", "personal"}, {"Organization", "org"}})
                                  .Value(&a.type)}));
  if (a.type != "org") return a;
  VORL_CHECK(
      runCLIForm(out, {tui::Input()
                           .Title("Organization name")
                           .Description("GitHub organization name (e.g. my-company).")
                           .CharLimit(39)
                           .Validate([](const std::string& s) -> core::Status {
                             if (s.empty()) return core::Fail("organization name is required");
                             // Organization names are held to the same rule as user names. Only
                             // the verdict is used; the message is replaced by one that speaks of
                             // an organization.
                             if (!remote::ValidateGitHubUser(s))
                               return core::Fail(
                                   "invalid organization name (only letters, digits, and hyphens allowed)");
                             return {};
                           })
                           .Value(&a.organization)}));
  return a;
}

// The fields check their input one by one; the three values are tried together only in
// VerifyExistingApp, after the form is complete. A failure there is returned to the caller and the
// form is not shown again.
core::Result<githubapp::GitHubAppSettings> collectExistingGitHubApp(core::Output& out) {
  std::string keyPath, clientID, clientSecret;
  VORL_CHECK(
      runCLIForm(out, {tui::Input()
                           .Title("Private key file path")
                           .Description("Local path to the downloaded .pem file (e.g. ~/Downloads/vorl.pem).")
                           .Validate([](const std::string& s) { return githubapp::ValidateKeyPath(s); })
                           .Value(&keyPath),
                       tui::Input()
                           .Title("Client ID")
                           .Description("Shown on the GitHub App settings page.")
                           .Validate([](const std::string& s) -> core::Status {
                             if (s.empty()) return core::Fail("client ID is required");
                             return {};
                           })
                           .Value(&clientID),
                       tui::Input()
                           .Title("Client Secret")
                           .Echo(tui::EchoMode::Password)
                           .Validate([](const std::string& s) -> core::Status {
                             if (s.empty()) return core::Fail("client secret is required");
                             return {};
                           })
                           .Value(&clientSecret)}));
  return githubapp::VerifyExistingApp(out, keyPath, clientID, clientSecret);
}

// Installs, connects and then asks for the node's name, in that order, because each step needs the
// one before it. The hostname argument serves only the search for duplicates; the name returned is
// the one the node reports.
core::Result<std::string> runTailscaleWizardAuth(core::Output& out, const ssh::RemoteRunner& r,
                                                 const remote::Logger& log, const std::string& hostname) {
  // The command's own context: Ctrl+C or a termination request ends the
  // wait for the login (and the background login with it) in order.
  const core::Context bg = core::InterruptContext();
  out.Printf("\n{} Installing Tailscale...\n", ui::HighlightStyle().Render(kMarker));
  // The empty callback discards whatever the step passes to it; the wizard prints its own lines
  // before and after instead.
  VORL_CHECK_CTX(steps::InstallTailscale(bg, r, log, [](std::string_view) {}), "installing Tailscale");
  out.Printf("{} Tailscale installed\n\n", ui::SuccessStyle().Render("OK"));

  // A host that is already on a tailnet needs no new login, so repeating the wizard after a later
  // failure does not send the operator to the browser again.
  if (steps::CheckTailscaleConnected(bg, r)) {
    out.Printf("{} Tailscale already connected\n", ui::SuccessStyle().Render("OK"));
  } else {
    out.Printf("{} Connecting to Tailscale...\n", ui::HighlightStyle().Render(kMarker));
    // The URL is shown from inside the call, since ConnectTailscale needs the operator to open it
    // before the login can complete. The text comes from the host, so it goes through Printable
    // before reaching the terminal.
    auto st = steps::ConnectTailscale(bg, r, log, [&out](const std::string& url) {
      out.Printf("\n  {}\n  {}\n\n", ui::MutedStyle().Render("Open this URL to authenticate:"),
                 ui::HighlightStyle().Render(ui::Printable(url)));
    });
    VORL_CHECK_CTX(st, "connecting Tailscale");
    out.Printf("{} Tailscale authenticated\n", ui::SuccessStyle().Render("OK"));
  }

  out.Printf("{} Detecting Tailscale FQDN...\n", ui::HighlightStyle().Render(kMarker));
  auto fqdn = VORL_TRY_CTX(steps::GetTailscaleFQDN(bg, r), "detecting Tailscale FQDN");
  out.Printf("{} FQDN: {}\n\n", ui::SuccessStyle().Render("OK"), ui::BoldStyle().Render(ui::Printable(fqdn)));

  // An empty result means that no other node was found. A duplicate is only a warning, and the
  // install goes on with the name detected above.
  if (auto other = steps::CheckTailnetDuplicateHostname(bg, r, hostname); !other.empty()) {
    out.Printf("{} Another node on your tailnet already uses hostname {:?} ({}).\n",
               ui::WarningStyle().Render("Warning:"), hostname, ui::Printable(other));
    out.Print(
        ui::MutedStyle().Render("Tailscale may have appended a suffix (e.g. -2) to avoid the collision.") +
        "\n");
    out.Print(ui::MutedStyle().Render("Consider using a unique hostname and re-running the installer.") +
              "\n\n");
  }
  return fqdn;
}

namespace {

// Tailscale mode's host changes, made before the GitHub App is set up
// because the app's callback needs the node's name: the new host name, then
// the tailnet (already joined, named by an earlier attempt, or joined now).
core::Status joinTailnet(core::Output& out, const wizardInput& in, const wizardActions& act,
                         const installstate::SavedConfig& saved, remote::InstallConfig& cfg) {
  // The rename comes before the tailnet login because the node's name follows the host name; in
  // the other order the node would join under the old one. When both names are equal, the host is
  // left alone.
  if (cfg.NewHostname != cfg.CurrentHostname) {
    out.Printf("\n{} Setting hostname to {}...\n", ui::HighlightStyle().Render(kMarker), cfg.NewHostname);
    VORL_CHECK_CTX(act.setHostname(cfg.CurrentHostname, cfg.NewHostname), "setting hostname");
    // Records that the rename is done, so that a later comparison of the two names sees no pending
    // change.
    cfg.CurrentHostname = cfg.NewHostname;
    out.Printf("{} Hostname set\n\n", ui::SuccessStyle().Render("OK"));
  }

  // A live connection with a known name wins over a saved name, which may be out of date. The
  // login is started only when neither gives a name.
  if (in.tailscale && in.tailscale->Connected && !in.tailscale->FQDN.empty()) {
    cfg.TailscaleFQDN = in.tailscale->FQDN;
    cfg.TailscaleReady = true;
    out.Printf("\n{} Tailscale already connected: {}\n\n", ui::SuccessStyle().Render("OK"),
               ui::BoldStyle().Render(cfg.TailscaleFQDN));
  } else if (!saved.TailscaleFQDN.empty()) {
    cfg.TailscaleFQDN = saved.TailscaleFQDN;
    // A saved name says nothing about the present state, so readiness is taken from what was
    // detected on this run. It is false when the node has a saved name but is not connected now.
    cfg.TailscaleReady = in.tailscale && in.tailscale->Connected;
    out.Printf("\n{} Using saved Tailscale FQDN: {}\n\n", ui::MutedStyle().Render("Resume"),
               ui::BoldStyle().Render(cfg.TailscaleFQDN));
  } else {
    cfg.TailscaleFQDN = VORL_TRY(act.tailscaleAuth(cfg.NewHostname));
    cfg.TailscaleReady = true;
  }
  // All three branches have set the FQDN by now, and it becomes the platform's host. Creating an
  // app before this point would give it no callback host.
  usePlatformHost(cfg, cfg.TailscaleFQDN);
  return {};
}

// What every install ends its questions with: the base image, the
// Livepatch advisory and a fresh session password.
core::Status finishAnswers(core::Output& out, const wizardInput& in, remote::InstallConfig& cfg) {
  // Keeps an image chosen in the answers file and otherwise takes the first known one. The list is
  // then reduced to that single entry.
  const auto& image = cfg.BaseImages.empty() ? remote::IncusBaseImages().front() : cfg.BaseImages.front();
  cfg.BaseImages = {image};
  out.Print("\n" + ui::BoldStyle().Render("Vorl Base Image") + "\n");
  out.Printf("  {}\n", ui::MutedStyle().Render(image.Label));

  cfg.LivepatchEnabled = in.livepatch;
  if (!in.livepatch) showLivepatchAdvisory(out);

  // Generated anew on each run and not taken from saved values or the answers file, so repeating
  // the questions gives a different session password.
  cfg.SessionPassword = VORL_TRY_CTX(remote::GenerateSessionPassword(), "generating session password");
  return {};
}

// Copies the app's settings as a unit, so that the ID, secret and key all belong to the same app.
// The temporary-key flag must go along: formatInstallAnswers uses it to print a placeholder
// instead of a path that will be gone.
void useApp(remote::InstallConfig& cfg, const githubapp::GitHubAppSettings& app) {
  cfg.GitHubAppID = app.AppID;
  cfg.GitHubAppClientID = app.ClientID;
  cfg.GitHubAppClientSecret = app.ClientSecret;
  cfg.GitHubAppKeyPath = app.KeyPath;
  cfg.GitHubAppKeyIsTemp = app.KeyIsTemp;
}

}  // namespace

// Does the wizard's work without asking anything. The answers are expected to have passed
// loadInstallAnswers, since their format is not checked again here; what is added is everything
// that needs the host or GitHub.
core::Status applyInstallAnswers(core::Output& out, const wizardInput& in, const wizardActions& act,
                                 const remote::InstallConfig& answers, remote::InstallConfig& cfg,
                                 githubapp::GitHubAppSettings& app) {
  out.Print("\n" + ui::BoldStyle().Render("Vorl Server Setup") + "\n");
  out.Print(ui::MutedStyle().Render("Answers from the answers file.") + "\n");

  // Replaces the whole configuration, so it must come first: anything set in cfg earlier is lost.
  // The current host name is then added, because an answers file cannot know it.
  cfg = answers;
  cfg.CurrentHostname = in.detectedHostname;
  // An omitted hostname becomes the detected one, which makes the two names equal, so joinTailnet
  // skips the rename.
  if (cfg.NewHostname.empty()) cfg.NewHostname = in.detectedHostname;
  if (cfg.Mode == remote::kModePublic) {
    out.Printf("\n{} Public IP(s): {}\n\n", ui::MutedStyle().Render("Detected"), joinedOrNone(in.publicIPs));
    checkDomainDNS(out, in.runner, cfg.Domain, in.publicIPs);
  } else {
    // Without an earlier attempt an empty SavedConfig is passed, whose empty FQDN makes
    // joinTailnet skip the saved-name branch.
    VORL_CHECK(joinTailnet(out, in, act, in.saved.value_or(installstate::SavedConfig{}), cfg));
  }

  // In Tailscale mode the host has already been renamed and joined by now, and a failure here
  // leaves those changes in place.
  app = VORL_TRY(githubapp::VerifyExistingApp(out, answers.GitHubAppKeyPath, answers.GitHubAppClientID,
                                              answers.GitHubAppClientSecret));
  // Overwrites the app fields copied from the answers with those VerifyExistingApp returned,
  // including the app ID.
  useApp(cfg, app);

  out.Print("\n" + ui::BoldStyle().Render("Admin Access") + "\n");
  validateAdminSSHKeys(out, in.runner, cfg.AdminGitHubUser);
  return finishAnswers(out, in, cfg);
}

namespace {}  // namespace

// Asks in an order set by what each step depends on: host name and mode first, then the platform's
// host, then the app that needs it, and finally the admin, whose name may come from the app.
// Cancelling any form returns at once, leaving cfg partly filled, so it must not be used after an
// error.
core::Status runWizardForms(core::Output& out, const wizardInput& in, const wizardActions& act,
                            remote::InstallConfig& cfg, githubapp::GitHubAppSettings& app) {
  out.Print("\n" + ui::BoldStyle().Render("Vorl Server Setup") + "\n");
  for (const char* line :
       {"This wizard will set up a Vorl Server on a remote host.",
        "Vorl uses a GitHub App for user authentication and repository access.", "Let's set one up first."})
    out.Print(ui::MutedStyle().Render(line) + "\n");
  out.Print("\n");

  const installstate::SavedConfig saved = in.saved.value_or(installstate::SavedConfig{});
  cfg.CurrentHostname = in.detectedHostname;
  // The name from an earlier attempt is preferred to the detected one as the default, so an
  // unfinished run resumes with the operator's own choice.
  cfg.NewHostname =
      VORL_TRY(collectHostname(out, saved.NewHostname.empty() ? in.detectedHostname : saved.NewHostname));

  std::string mode = saved.Mode.empty() ? std::string("tailscale") : saved.Mode;
  VORL_CHECK(
      runForm(out, {tui::Select<std::string>()
                        .Title("Infrastructure mode")
                        .Description("How should the Vorl Server be accessible?")
                        .Options({{"Tailscale", "tailscale"}, {"Public (Caddy + Let's Encrypt)", "public"}})
                        .Value(&mode)}));
  cfg.Mode = mode;

  std::string choice;
  if (mode == remote::kModePublic) {
    // The domain gives the platform's host directly, so here both app paths can run straight after
    // the choice, with no change made to the server first.
    cfg.Domain = VORL_TRY(collectDomainConfig(out, in.runner, in.publicIPs, saved.Domain));
    usePlatformHost(cfg, cfg.Domain);
    choice = VORL_TRY(act.appChoice());
    if (choice == "create")
      app = VORL_TRY(act.createApp(cfg.PlatformHost));
    else if (choice == "existing")
      app = VORL_TRY(act.existingApp());
    else
      return core::Fail(core::NewError("unknown GitHub App choice: {}", choice));
  } else {
    // The choice and the account are asked before joinTailnet changes the host, so cancelling at
    // either question leaves the server as it was. The app itself has to wait until after the
    // join, when PlatformHost is known.
    choice = VORL_TRY(act.appChoice());
    std::string account;
    if (choice == "create") account = VORL_TRY(act.accountType());

    VORL_CHECK(joinTailnet(out, in, act, saved, cfg));

    if (choice == "create")
      app = VORL_TRY(act.createAppFor(cfg.PlatformHost, account));
    else if (choice == "existing")
      app = VORL_TRY(act.existingApp());
    else
      return core::Fail(core::NewError("unknown GitHub App choice: {}", choice));
  }
  useApp(cfg, app);

  // A newly created app that names its owner settles the admin without another question. An
  // existing app, or a new one without an owner name, leads to the question, with the saved user
  // as its default.
  if (choice == "create" && !app.OwnerLogin.empty()) {
    cfg.AdminGitHubUser = app.OwnerLogin;
    out.Print("\n" + ui::BoldStyle().Render("Admin Access") + "\n");
    out.Printf("{} Using {} as admin user (GitHub App owner)\n\n", ui::SuccessStyle().Render("OK"),
               app.OwnerLogin);
    validateAdminSSHKeys(out, in.runner, app.OwnerLogin);
  } else {
    cfg.AdminGitHubUser = VORL_TRY(collectAdminUser(out, in.runner, saved.AdminGitHubUser));
  }

  // The password is asked for on every run, with no saved default, unlike the host name, mode,
  // domain and admin user.
  cfg.VorlUserPassword = VORL_TRY(collectVorlPassword(out));
  // The wizard has no question about the image, so it always uses the first known one;
  // finishAnswers then shows its label.
  cfg.BaseImages = {remote::IncusBaseImages().front()};
  return finishAnswers(out, in, cfg);
}

}  // namespace vorl::cmd
