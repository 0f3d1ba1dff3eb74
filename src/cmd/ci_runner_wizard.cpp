// The CI runner wizard: the GitHub App, the administrator and the vorl
// user's password, then the repository the runner registers with and its
// registration token.
#include <fmt/format.h>
#include <sys/stat.h>

#include "cmd/ci_runner.h"
#include "cmd/server_install_wizard.h"
#include "core/env.h"
#include "core/strings.h"
#include "githubapp/githubapp.h"
#include "remote/detect.h"
#include "steps/ci.h"
#include "steps/users.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/widgets.h"

namespace vorl::cmd {

namespace {

// Runs one form to its end. The answers come back through the pointers given to each field's
// Value, so those variables must outlive this call. Only the user's own abort is turned into the
// wizard's cancellation error; any other failure is passed on unchanged.
core::Status runForm(core::Output& out, std::vector<tui::FieldRef> fields) {
  tui::ProgramOptions o;
  o.io = &out;
  auto st = tui::Form(std::move(fields)).Theme(ui::StockFormTheme()).Run(o);
  if (!st && st.error().Is(tui::ErrUserAborted())) return core::Fail(errWizardCancelled());
  return st;
}

// Builds a validator that refuses blank input. The message is captured by value because the
// returned lambda outlives this function's parameter. Trimming serves the check only: " 42 " is
// accepted and stored with its spaces, so a caller that needs a clean value must trim it itself.
tui::TextInput::Validator required(std::string message) {
  return [message](const std::string& s) -> core::Status {
    if (core::TrimSpace(s).empty()) return core::Fail(message);
    return {};
  };
}

// "~" or "~/..." in the user's home directory.
std::string expandHome(const std::string& path) {
  // Other forms, such as "~bob/key.pem", pass through unchanged, as does everything when HOME is
  // unset or empty. With HOME=/home/ann, "~/key.pem" becomes "/home/ann/key.pem": dropping just
  // the first character keeps the slash, and a bare "~" yields the home directory itself.
  if (path != "~" && !path.starts_with("~/")) return path;
  const auto home = core::GetenvNonEmpty("HOME");
  return home ? *home + path.substr(1) : path;
}

void heading(core::Output& out, const std::string& title) {
  out.Print("\n" + ui::BoldStyle().Render(title) + "\n");
}
void muted(core::Output& out, const std::string& text) { out.Print(ui::MutedStyle().Render(text) + "\n"); }
void item(core::Output& out, const std::string& label, const std::string& value) {
  out.Printf("     {} {}\n", ui::PadLabel(label, 36, ui::MutedStyle()), value);
}

}  // namespace

// The checks go from general to specific so that the message fits the mistake: "" is reported as
// missing, "codebase" as lacking the owner/repo form, and only a text with a slash reaches the
// full name check. Blankness is judged on a trimmed copy, while the later checks see the text
// exactly as typed.
core::Status validateRunnerRepoAnswer(std::string_view repo) {
  if (core::TrimSpace(repo).empty()) return core::Fail("repository is required");
  if (repo.find('/') == std::string_view::npos) return core::Fail("must be in owner/repo format");
  if (!steps::ValidRunnerRepo(repo)) return core::Fail("not a GitHub repository name (owner/repo)");
  return {};
}

// Three forms run in a fixed order, each writing straight into cfg. VORL_CHECK leaves at the first
// form that fails or is cancelled, so a configuration is returned only when all three were
// completed.
core::Result<CIInstallConfig> runCIWizard(core::Output& out, const ssh::RemoteRunner& r, const std::string&,
                                          const std::optional<installstate::SavedConfig>& saved) {
  CIInstallConfig cfg;
  auto& b = cfg.base;
  // Mode and platform host are fixed for a CI runner and never asked.
  b.Mode = "ci";
  b.PlatformHost = "localhost";
  const std::string web = core::GitHubWebURL();

  heading(out, "GitHub App");
  muted(out, "Vorl uses a GitHub App for repository access and authentication.");
  muted(out, "You can reuse your production GitHub App or create a dedicated one for CI.");
  out.Print("\nIf creating a new GitHub App:\n");
  out.Printf("  1. Open {}\n", ui::HighlightStyle().Render(web + "/settings/apps"));
  out.Print("  2. Click \"New GitHub App\"\n  3. Fill in the form:\n");
  item(out, "Application name", "Vorl CI");
  item(out, "Homepage URL", "(any URL, e.g. your repo URL)");
  item(out, "Callback URL", "http://localhost:31225/auth/github");
  out.Print("  4. Set Repository permissions:\n");
  item(out, "Contents", "Read and write");
  item(out, "Metadata", "Read-only");
  item(out, "Workflows", "Read and write");
  out.Print("  5. Set Account permissions:\n");
  item(out, "Gists", "Read and write");
  out.Print("  6. Under OAuth settings:\n");
  item(out, "Enable Device Flow", "✓ checked");
  item(out, "Expire user authorization tokens", "☐ unchecked");
  out.Print("  7. Click \"Create GitHub App\"\n");
  out.Print("  8. Copy the App ID and Client ID shown on the next page\n");
  out.Print("  9. Click \"Generate a new client secret\" and copy it\n");
  out.Print(" 10. Scroll down and click \"Generate a private key\" — save the .pem file\n\n");

  // Must come before the forms, which are bound to these same variables. Only the App ID, Client
  // ID, administrator and repository are taken over; the client secret, key path, password and
  // registration token start empty and have to be entered on every run, even when an earlier
  // attempt is resumed.
  if (saved) {
    b.GitHubAppID = saved->GitHubAppID;
    b.GitHubAppClientID = saved->GitHubAppClientID;
    b.AdminGitHubUser = saved->AdminGitHubUser;
    cfg.RunnerRepo = saved->RunnerRepo;
  }
  // Holds the path as typed; the configuration receives the trimmed and expanded form once the
  // form has been accepted.
  std::string keyPath;
  VORL_CHECK(runForm(out, {tui::Input()
                               .Title("App ID")
                               .Description("Numeric ID from the GitHub App settings page.")
                               .Validate(required("App ID is required"))
                               .Value(&b.GitHubAppID),
                           tui::Input()
                               .Title("Client ID")
                               .Description("Shown below App ID on the settings page.")
                               .Validate(required("Client ID is required"))
                               .Value(&b.GitHubAppClientID),
                           tui::Input()
                               .Title("Client Secret")
                               .Echo(tui::EchoMode::Password)
                               .Validate(required("Client Secret is required"))
                               .Value(&b.GitHubAppClientSecret),
                           tui::Input()
                               .Title("Private key file path")
                               .Description("Local path to the .pem file (e.g. ~/Downloads/vorl-ci.pem).")
                               .Validate([](const std::string& s) -> core::Status {
                                 if (core::TrimSpace(s).empty())
                                   return core::Fail("private key path is required");
                                 struct stat st {};
                                 // Trimmed and expanded exactly as in the assignment after the
                                 // form, so the path tested here is the one stored. If the two
                                 // differed, a path could pass here and then fail when the key is
                                 // read. The error shows the expanded path, which tells the user
                                 // where "~" led.
                                 const std::string p = expandHome(std::string(core::TrimSpace(s)));
                                 // stat establishes that the path exists, access that the current
                                 // user may read it. Checking now lets the user correct the path
                                 // in the form, before the remaining questions are asked.
                                 if (::stat(p.c_str(), &st) != 0 || ::access(p.c_str(), R_OK) != 0)
                                   return core::Fail(fmt::format("file not found or not readable: {}", p));
                                 return {};
                               })
                               .Value(&keyPath)}));
  // A validator receives its text as const and cannot alter it, so the clean-up has to be repeated
  // on the stored answer.
  b.GitHubAppKeyPath = expandHome(std::string(core::TrimSpace(keyPath)));

  heading(out, "Administration");
  muted(out, "Admin access and vorl user password for the CI server.");
  out.Print("\n");
  VORL_CHECK(runForm(out, {tui::Input()
                               .Title("Admin GitHub username")
                               .Description("This user's SSH keys will authorize host administration.")
                               .CharLimit(39)
                               .Validate([](const std::string& s) -> core::Status {
                                 if (s.empty()) return core::Fail("username is required");
                                 // The name is not trimmed first, so the validator judges it with
                                 // any surrounding spaces, and what it accepts is stored as it
                                 // stands.
                                 if (!steps::ValidGitHubLogin(s))
                                   return core::Fail("invalid GitHub username");
                                 return {};
                               })
                               .Value(&b.AdminGitHubUser),
                           tui::Input()
                               .Title("Vorl user password")
                               .Description("Used for sudo during maintenance.")
                               .Echo(tui::EchoMode::Password)
                               .Validate([](const std::string& s) -> core::Status {
                                 if (s.size() < 8) return core::Fail("minimum 8 characters");
                                 return {};
                               })
                               .Value(&b.VorlUserPassword)}));
  // Needs the login from the form just completed. It stands outside VORL_CHECK, so no status from
  // it ends the wizard here.
  validateAdminSSHKeys(out, r, b.AdminGitHubUser);

  heading(out, "GitHub Actions Runner");
  muted(out, "Configure the self-hosted runner for E2E testing.");
  out.Print("\nGenerate a registration token:\n");
  out.Printf("  1. Open {}\n",
             ui::HighlightStyle().Render(web + "/<owner>/<repo>/settings/actions/runners/new"));
  out.Print("  2. Copy the token shown in the \"Configure\" section\n\n");
  // The default applies only when no saved repository was found, and has to be set before the form
  // so that it appears as the editable initial value.
  if (cfg.RunnerRepo.empty()) cfg.RunnerRepo = "ostrel/codebase";
  VORL_CHECK(runForm(out, {tui::Input()
                               .Title("Runner repository")
                               .Description("Repository for runner registration (owner/repo format).")
                               .Validate([](const std::string& s) { return validateRunnerRepoAnswer(s); })
                               .Value(&cfg.RunnerRepo),
                           tui::Input()
                               .Title("Runner registration token")
                               .Echo(tui::EchoMode::Password)
                               .Validate(required("registration token is required"))
                               .Value(&cfg.RunnerToken)}));
  // The validator accepts a token with white space around it, as a paste may leave, so it is
  // removed here before the token is used for registration.
  cfg.RunnerToken = std::string(core::TrimSpace(cfg.RunnerToken));
  const auto& images = remote::IncusBaseImages();
  // Only the first listed image is selected for a CI host. The emptiness check is required because
  // front() on an empty vector is undefined; in that case BaseImages keeps its default.
  if (!images.empty()) b.BaseImages = {images.front()};
  return cfg;
}

}  // namespace vorl::cmd
