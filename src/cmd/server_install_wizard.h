// The questions of `vorl server install`: where to install, then (after
// detection and the pre-flight checks) the host name, the mode, the domain,
// the GitHub App, the administrator and the vorl user's password. The
// result is one remote::InstallConfig.
//
// Every question needs a terminal; an abandoned one ends the wizard with
// the error "cancelled".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/output.h"
#include "githubapp/setup.h"
#include "installstate/installstate.h"
#include "remote/detect.h"
#include "remote/install_config.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"

namespace vorl::cmd {

/// The wizard's error for an abandoned question: "cancelled".
const core::Error& errWizardCancelled();

/// "remote" or "local".
core::Result<std::string> promptDeploymentTarget(core::Output& out);
/// The connection text as typed ("root@203.0.113.1").
core::Result<std::string> promptHostInput(core::Output& out);

/// The parts of the wizard that reach beyond its own questions: the GitHub
/// App setup and the host changes of Tailscale mode.
struct wizardActions {
  /// "create" or "existing".
  std::function<core::Result<std::string>()> appChoice;
  /// Asks the account type (and organisation) and creates the app for `platformHost`.
  std::function<core::Result<githubapp::GitHubAppSettings>(const std::string& platformHost)> createApp;
  /// Asks the account type (and organisation) only; the answer is handed to createAppFor.
  std::function<core::Result<std::string>()> accountType;
  std::function<core::Result<githubapp::GitHubAppSettings>(const std::string& platformHost,
                                                           const std::string& account)>
      createAppFor;
  std::function<core::Result<githubapp::GitHubAppSettings>()> existingApp;
  /// Renames the host (current, new).
  std::function<core::Status(const std::string&, const std::string&)> setHostname;
  /// Installs and joins Tailscale under the new host name; returns the node's name.
  std::function<core::Result<std::string>(const std::string& hostname)> tailscaleAuth;
};

struct wizardInput {
  const ssh::RemoteRunner& runner;
  std::string host;
  std::string detectedHostname;
  std::vector<std::string> publicIPs;
  std::optional<remote::TailscaleInfo> tailscale;
  bool livepatch = false;
  std::optional<installstate::SavedConfig> saved;
};

/// Runs every question in order. On error the record is still filled as
/// far as the wizard got. `app` receives the GitHub App's settings, which
/// own a new app's temporary key file: the caller keeps them until it ends.
core::Status runWizardForms(core::Output& out, const wizardInput& in, const wizardActions& act,
                            remote::InstallConfig& cfg, githubapp::GitHubAppSettings& app);

/// The unattended form of runWizardForms: the answers of an answers file
/// (loadInstallAnswers) completed as the wizard would (Tailscale's host
/// changes, the existing app checked with GitHub, the session password),
/// asking nothing.
core::Status applyInstallAnswers(core::Output& out, const wizardInput& in, const wizardActions& act,
                                 const remote::InstallConfig& answers, remote::InstallConfig& cfg,
                                 githubapp::GitHubAppSettings& app);

// The GitHub App questions, in the CLI's form theme.

/// "create" or "existing".
core::Result<std::string> collectGitHubAppChoice(core::Output& out);
struct accountChoice {
  std::string type;          ///< "personal" or "org"
  std::string organization;  ///< for "org"
};
core::Result<accountChoice> collectAccountType(core::Output& out);
/// Asks for the key file, client id and secret of an existing app and
/// checks them with GitHub.
core::Result<githubapp::GitHubAppSettings> collectExistingGitHubApp(core::Output& out);

/// Installs Tailscale on the host and joins the tailnet under `hostname`
/// (the login URL shown, Ctrl+C ending the wait); returns the node's name.
core::Result<std::string> runTailscaleWizardAuth(core::Output& out, const ssh::RemoteRunner& r,
                                                 const remote::Logger& log, const std::string& hostname);

/// Prints the administrator's key count (or a warning) from the login's
/// public keys on GitHub, fetched on the host. Never fails.
void validateAdminSSHKeys(core::Output& out, const ssh::RemoteRunner& r, const std::string& login);

/// The DNS check of the domain question: what the host resolves the domain
/// to, against the detected public addresses (the whole answer compared).
std::string dnsCheckLine(const std::string& domain, const std::string& resolved,
                         const std::vector<std::string>& publicIPs);

}  // namespace vorl::cmd
