// The base system of an Ubuntu host, prepared before the container engine
// and the platform: host name, base packages, package upgrades, Node.js,
// unattended security upgrades, fail2ban, the subordinate id ranges that
// isolated id maps need, and the reboot that ends an install.
//
// Every step checks first and skips what is already in place, so a second
// run on the same host changes nothing. Package operations never stop at a
// question: debconf runs non-interactively and dpkg keeps a configuration
// file the administrator changed. Files are replaced whole (a temporary file
// beside the target, renamed over it).
//
// Steps that take a password run their whole command under "sudo -S" with
// the password on standard input; with an empty password they use sudoWrap
// (root, or a user with password-less sudo). The password never appears in
// a command line, a log line or an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

// ---- Text builders ----------------------------------------------------------------

/// Packages every host gets, in install order.
const std::vector<std::string>& SystemPackages();

/// "sudo -S -p '' sh -c '<command>'" with each single quote of the command
/// written as '\'': the whole command runs as root after sudo has read the
/// password line from standard input.
std::string SudoWithPassword(std::string_view command);

/// /etc/fail2ban/jail.local: the one jail that guards the platform's SSH
/// gateway (vorl-sshd on port 2200, which port 22 is redirected to).
std::string JailLocal();

/// /etc/apt/apt.conf.d/20auto-upgrades: daily package lists and unattended
/// upgrades, weekly clean-up of the package cache.
std::string AutoUpgradesConfig();

/// The shell command that replaces root's line in `file` (/etc/subuid or
/// /etc/subgid) by root:100000:1000000000, leaving every other line as it
/// was; the file is rebuilt beside itself and renamed over, so it is never
/// seen without a root line.
std::string SetRootIdRangeCommand(std::string_view file);

/// Whether `name` may be given to hostnamectl: labels of letters, digits and
/// inner hyphens, 1 to 63 characters each, joined by dots, 253 at most.
bool ValidHostname(std::string_view name);

// ---- Steps ------------------------------------------------------------------------

/// Sets the host name to `name`; with a known `current` name (different from
/// `name`), also rewrites its whole-word occurrences in /etc/hosts. Nothing
/// runs when the host already has the name. Errors: "invalid hostname ...",
/// "setting hostname: exit code N: ...", "updating /etc/hosts: exit code N: ...".
core::Status SetHostname(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         const std::string& current, const std::string& name);

/// Installs SystemPackages() unless every one is installed already.
/// Error: "installing system dependencies: exit code N".
core::Status InstallSystemDeps(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log, const ssh::LineFunc& onLine);

/// The number of upgradable packages after the last refresh of the package
/// lists; 0 when apt's answer cannot be read. Error only when the command
/// could not be run: "checking system updates: ...".
core::Result<int> CheckSystemUpdates(const core::Context& ctx, const ssh::RemoteRunner& r);

/// Refreshes the package lists and upgrades every package (dist-upgrade),
/// through "sudo -S" when `password` is not empty.
/// Error: "upgrading system packages: exit code N".
core::Status UpgradeSystemPackages(const core::Context& ctx, const ssh::RemoteRunner& r,
                                   const remote::Logger& log, const ssh::LineFunc& onLine,
                                   const std::string& password);

/// Whether the package system asks for a reboot (/var/run/reboot-required).
bool CheckRebootRequired(const core::Context& ctx, const ssh::RemoteRunner& r);

/// Asks the host to reboot. Never fails: the connection usually drops while
/// the command runs, so its outcome is only logged.
void RebootServer(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                  const std::string& password);

/// Node.js from the NodeSource release line 24, unless node 24, 25 or 26 is
/// installed. Error: "installing Node.js: exit code N" (a failed key
/// download included: no empty key is ever installed).
core::Status InstallNode(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         const ssh::LineFunc& onLine);

/// Writes AutoUpgradesConfig() unless /etc/apt/apt.conf.d/20auto-upgrades
/// exists (whatever its content: the administrator's choice stands).
/// Error: "writing auto-upgrades config: ...".
core::Status ConfigureUnattendedUpgrades(const core::Context& ctx, const ssh::RemoteRunner& r,
                                         const remote::Logger& log);

/// Makes /etc/fail2ban/jail.local JailLocal(), removes the filter file of
/// earlier versions, and leaves fail2ban enabled and running with the jail
/// loaded (restarted when the file changed). Errors: "writing fail2ban jail
/// config: ...", "enabling fail2ban: exit code N: ...".
core::Status ConfigureFail2ban(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log);

/// Whether both /etc/subuid and /etc/subgid give root a range that starts
/// at 100000 or below and holds at least 1000000 ids.
bool CheckSubuidRange(const core::Context& ctx, const ssh::RemoteRunner& r);

/// Gives root the range 100000:1000000000 in /etc/subuid and /etc/subgid and
/// restarts Incus, unless CheckSubuidRange holds already; through "sudo -S"
/// when `password` is not empty. Error: "configuring subuid/subgid: exit code N".
core::Status ConfigureSubuidRange(const core::Context& ctx, const ssh::RemoteRunner& r,
                                  const remote::Logger& log, const std::string& password);

}  // namespace vorl::steps
