// What the provisioning commands (server install, server update and the CI
// runner install) share: their yes/no question, the SSH connection with the
// confirmed repair of a changed host key, the first checks of the host and
// what an interrupted run tells the user.
#pragma once

#include <string>

#include "cli/command.h"
#include "cmd/server_install.h"
#include "core/context.h"
#include "core/error.h"
#include "core/output.h"
#include "installstate/installstate.h"
#include "provision/events.h"
#include "remote/detect.h"
#include "remote/logger.h"
#include "ssh/client.h"

namespace vorl::cmd {

/// A yes/no question with "Yes"/"No" buttons in the CLI's form theme, or the
/// stock theme and its own labels with `stockTheme`. An abandoned question
/// reads as "no" with `abandoned` set. `assumeYes` asks nothing and prints
/// the question answered "yes (--yes)". `defaultNo` puts the cursor on "No"
/// (a question whose "yes" is risky).
core::Result<bool> askYesNo(core::Output& out, const std::string& title, const std::string& description,
                            bool& abandoned, bool stockTheme = false, bool assumeYes = false,
                            bool defaultNo = false);

/// Prints "<arrow> Connecting to user@host..." and connects, forwarding the
/// agent to every command when `forwardAgent`. With `repairChangedHostKey`,
/// a host whose key changed since it was pinned is offered for trust (a
/// question --yes never answers); trusted, its old keys are forgotten and
/// the connection is tried once more. The error is the connection's own,
/// for the command to word.
core::Result<ssh::Client> connectProvisionTarget(core::Output& out, const std::string& arrow,
                                                 const installTarget& target, int port,
                                                 bool repairChangedHostKey, bool forwardAgent = true);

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

/// A provisioning command's --json mode: the run's events on standard
/// output, and what the summary event carries.
struct jsonMode {
  provision::JsonEvents events;
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
};

/// Runs `body` in --json mode: everything it prints for people (progress,
/// questions) goes to standard error, standard output carries the events
/// only, and the last event is "done" with the outcome.
core::Status withJsonEvents(cli::Invocation& inv, provision::Flow flow,
                            const std::function<core::Status(core::Output& out, jsonMode& json)>& body);

/// A run's error as the command reports it: an interrupted run says that
/// the finished steps are kept and names the command that resumes it
/// (`command` with the target and the port); any other error is unchanged.
core::Error interruptedOr(const core::Error& err, const std::string& command, const std::string& user,
                          const std::string& host, int port);

}  // namespace vorl::cmd
