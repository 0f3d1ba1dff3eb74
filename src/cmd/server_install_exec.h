// The server install's executor: every provisioning step in its group and
// order under the step printer, each recorded in the host's install state
// when it succeeds so that a later run resumes after it.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "releases/releases.h"
#include "remote/install_config.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"
#include "steps/verify.h"

namespace vorl::cmd {

/// Steps that write a wizard answer or a secret: they run on every attempt,
/// also when a previous attempt completed them, because the answers and
/// secrets are asked (or made) anew on every run. "Vorl base images" runs
/// every time as well: the environment step needs its fingerprints.
const std::vector<std::string>& alwaysRunInstallSteps();

struct installRun {
  const ssh::RemoteRunner& runner;
  std::string host;
  std::string releasesBaseURL{core::ReleasesBaseURL()};  ///< where the usage event goes
  std::string tarballURL;
  std::string checksumURL;
  std::string releaseToken;
  releases::Release release;
  remote::InstallConfig& cfg;
  installstate::InstallState& state;
  const remote::Logger& log;
  bool verbose = false;
  core::Output& out;
  /// Filled by "Verify installation" when it runs.
  std::vector<steps::VerificationResult> verification{};
};

/// Runs every step; the first failure ends the run with its error (the
/// state keeps what completed). Ends with the usage event, the server's
/// registration, the summary and the reboot.
core::Status executeInstall(installRun& run);

}  // namespace vorl::cmd
