// `vorl dev ci-runner install`: turns a fresh Ubuntu host into a self-hosted
// GitHub Actions runner for the platform's end-to-end tests. The same
// infrastructure as a server install in mode "ci" (no Caddy, no Tailscale,
// platform on localhost only, the system sshd kept, the service unit
// installed but not started), plus the CI sudoers drop-in, the
// administrator's keys for the SSH login user and the runner itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "remote/install_config.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"
#include "steps/verify.h"

namespace vorl::cmd {

/// A server install's answers plus the runner's repository and its
/// registration token (a secret: never saved, logged or put in an argument).
struct CIInstallConfig {
  remote::InstallConfig base;
  std::string RunnerRepo;
  std::string RunnerToken;
};

/// The plan as shown before confirmation, ending with the step count and,
/// for a dry run, the note that nothing ran.
std::string formatCIInstallPlan(const std::string& sshUser, bool dryRun, const CIInstallConfig& cfg);

/// Checks of the runner questions, with the message the question shows.
core::Status validateRunnerRepoAnswer(std::string_view repo);

/// The wizard's questions; "cancelled" when one is abandoned.
core::Result<CIInstallConfig> runCIWizard(core::Output& out, const ssh::RemoteRunner& r,
                                          const std::string& host,
                                          const std::optional<installstate::SavedConfig>& saved);

struct ciInstallRun {
  const core::Context& ctx;  ///< ended by Ctrl+C or a termination request
  const ssh::RemoteRunner& runner;
  std::string host;
  std::string sshUser;
  installstate::InstallState& state;
  bool verbose = false;
  CIInstallConfig& cfg;
  core::Output& out;
  const remote::Logger& log;
  int sshPort = 0;
  /// --json: the run's events go here, and its summary.
  struct jsonMode* json = nullptr;
};

/// Runs the CI runner's step table, resuming an earlier attempt; the first
/// failure ends the run with its error, the state keeping what completed.
/// Ends with the summary.
core::Status executeCIInstall(ciInstallRun& run);

}  // namespace vorl::cmd
