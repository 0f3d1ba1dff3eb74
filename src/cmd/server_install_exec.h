// The server install's executor: the install's step table run by the
// provisioning engine (resumable through the host's install state), then
// the usage event, the registration, the summary and the reboot.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "provision/table.h"
#include "releases/releases.h"
#include "remote/install_config.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"
#include "steps/verify.h"

namespace vorl::cmd {

struct installRun {
  const core::Context& ctx;  ///< ended by Ctrl+C or a termination request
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
  int sshPort = 0;
  std::string sshUser = "root";
  /// --json: the run's events go here, and its summary.
  struct jsonMode* json = nullptr;
};

/// The engine's inputs for the run (also what the plan is built from).
provision::Inputs installInputs(const installRun& run);

/// Runs the install's step table; the first failure ends the run with its
/// error (the state keeps what completed). Ends with the usage event, the
/// server's registration, the summary and the reboot.
core::Status executeInstall(installRun& run);

}  // namespace vorl::cmd
