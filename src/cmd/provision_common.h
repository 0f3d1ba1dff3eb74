// What the provisioning commands (server install, server update and the CI
// runner install) share: their yes/no question, the SSH connection with the
// confirmed repair of a changed host key, the first checks of the host and
// the step runner that resumes an interrupted install.
#pragma once

#include <functional>
#include <string>

#include "cmd/server_install.h"
#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "ssh/client.h"
#include "ui/progress.h"

namespace vorl::cmd {

/// A yes/no question with "Yes"/"No" buttons in the CLI's form theme, or the
/// stock theme and its own labels with `stockTheme`. An abandoned question
/// reads as "no" with `abandoned` set. `assumeYes` asks nothing and prints
/// the question answered "yes (--yes)".
core::Result<bool> askYesNo(core::Output& out, const std::string& title, const std::string& description,
                            bool& abandoned, bool stockTheme = false, bool assumeYes = false);

/// Prints "<arrow> Connecting to user@host..." and connects (agent
/// forwarded). With `repairChangedHostKey`, a host whose key changed since it
/// was pinned is offered for trust (a question --yes never answers); trusted,
/// its old keys are forgotten and the connection is tried once more. The
/// error is the connection's own, for the command to word.
core::Result<ssh::Client> connectProvisionTarget(core::Output& out, const std::string& arrow,
                                                 const installTarget& target, int port,
                                                 bool repairChangedHostKey);

/// Closes the connection when the command ends, however it ends.
struct clientCloser {
  ssh::Client& client;
  explicit clientCloser(ssh::Client& c) : client(c) {}
  clientCloser(const clientCloser&) = delete;
  clientCloser& operator=(const clientCloser&) = delete;
  ~clientCloser() { (void)client.Close(); }
};

/// "OK Connected", with " (port N)" when a port was given.
void printConnected(core::Output& out, int port);

/// A saved step progress means nothing on a host without the vorl user (it
/// was reinstalled, or the steps were undone): the progress is dropped with
/// a warning so that every step runs again.
void resetStepsWithoutVorlUser(core::Output& out, const ssh::RemoteRunner& r,
                               installstate::InstallState& state);

/// Detects the host's OS and prints it; anything but Ubuntu 22.04 or later
/// is refused with "unsupported OS: ... — <product> requires Ubuntu >= 22.04".
core::Result<remote::OSInfo> checkSupportedOS(core::Output& out, const core::Context& ctx,
                                              const ssh::RemoteRunner& r, const std::string& product);

/// Runs one step of a resumable install. A step the state records as
/// completed is shown skipped ("already completed") unless `always`; one
/// that succeeds is recorded and the state saved with `save` (a lost save
/// only costs a re-run of the step).
core::Status runResumableStep(ui::Progress& progress, installstate::InstallState& state,
                              const std::string& name, const std::function<core::Status()>& fn, bool always,
                              core::Status (*save)(const installstate::InstallState&));

/// Runs one named step of an install (the executor's resumable runner).
using StepRunner =
    std::function<core::Status(const std::string& name, const std::function<core::Status()>& fn)>;

/// The "System" steps a server install and a CI runner share, in order:
/// packages and their upgrade, Node.js, Incus, the subordinate id ranges,
/// the vorl user (with `vorlPassword`) and extrausers.
core::Status runBaseSystemSteps(const StepRunner& step, const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log, const ssh::LineFunc& onLine,
                                const std::string& vorlPassword);

/// The "Network" steps both share: kernel modules, forwarding, the bridge,
/// the profile, the firewall rules and their persistence for `mode`. The
/// port 22 redirect is not among them: it waits for a gateway that answers,
/// so that a failure in between never leaves port 22 pointing at nothing.
core::Status runNetworkSteps(const StepRunner& step, const core::Context& ctx, const ssh::RemoteRunner& r,
                             const remote::Logger& log, const std::string& mode);

}  // namespace vorl::cmd
