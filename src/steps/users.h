// The platform's system user and the SSH gateway it runs: the `vorl` user,
// name resolution of the platform's virtual users (extrausers), the
// administrator's GitHub login and key cache, the gateway's files and user
// service on port 2200, and switching off the system sshd once the gateway
// is proven to work.
//
// Each step follows common.h: it prints nothing, logs every command it runs,
// fails with the error of the first command that did not succeed, and run a
// second time on the same host changes nothing. The vorl user's password
// reaches the host only on standard input; the administrator's keys replace
// the key cache only when the answer holds at least one key.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "remote/run_step.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

/// Where the administrator's key cache lives on the host.
inline constexpr const char* kAdminKeysCache = "/home/vorl/.cache/vorl/admin-keys-cache";

/// True when `login` can be a GitHub login: 1 to 39 of [a-zA-Z0-9_-].
bool ValidGitHubLogin(std::string_view login);

/// /etc/profile.d/vorl-xdg-runtime.sh: sets XDG_RUNTIME_DIR and the session
/// bus address in admin logins through the gateway (which runs without PAM),
/// so `systemctl --user` works there.
std::string XdgRuntimeProfileScript();

/// The root shell command that refreshes the admin key cache from `keysURL`:
/// the answer goes to a private temporary file and replaces the cache (by a
/// rename beside it) only when it holds at least one public key and differs
/// from it.
/// Exit 0 when the cache holds the answer, 2 when the fetch failed, 3 when
/// the answer held no key; the cache is left as it was unless it exits 0.
std::string AdminKeysFetchCommand(std::string_view keysURL);

/// Creates the `vorl` system user when missing (repairing its shell when it
/// exists), sets its password (on chpasswd's standard input, only when it
/// differs from the current one), adds it to the sudo, incus-admin and
/// systemd-journal groups and creates ~/.ssh. The password must not be
/// empty or hold a line break or NUL byte.
core::Status SetupVorlUser(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           const std::string& password);

/// Lists extrausers after files on nsswitch.conf's passwd line and creates
/// /var/lib/extrausers with empty passwd and group files owned by vorl
/// (existing content is kept).
core::Status ConfigureNssExtrausers(const core::Context& ctx, const ssh::RemoteRunner& r,
                                    const remote::Logger& log);

/// Records the administrator's GitHub login for the gateway, fills the admin
/// key cache from GitHub and installs the XDG runtime profile script. GitHub
/// being unreachable, or answering without a key, keeps the cache as it was;
/// the step fails when the cache is still empty afterwards, so that it is
/// not recorded as done and a later run fetches the keys again.
core::Status SetupSSHGateway(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                             const std::string& login);

/// How long SetupVorlSshd waits for the gateway to listen after starting it.
inline constexpr std::chrono::milliseconds kGatewayListenWait{5000};

/// Installs the gateway's programs, configuration and user unit from the
/// unpacked release, links its keys, and enables and starts vorl-sshd as a
/// user service of vorl (skipped when it already runs from the same unit
/// file); fails unless something listens on port 2200 within `listenWait`.
core::Status SetupVorlSshd(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           std::chrono::milliseconds listenWait = kGatewayListenWait);

/// Stops and disables the system sshd (and its socket unit where there is
/// one), but only when the gateway listens, its key program returns keys and
/// the admin key cache is not empty; otherwise changes nothing and fails
/// naming the three results. The units it turns off are added to `stopped`.
core::Status LockdownSSH(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         std::vector<std::string>* stopped = nullptr);

/// Undoes LockdownSSH: the units it turned off (`stopped`) enabled and
/// started again, the socket unit first. Without that record (the lockdown
/// ran in an earlier command), ssh.service alone, which serves port 22 on
/// every supported release. A unit that was off before the lockdown stays
/// off.
core::Status RestoreSystemSSH(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const std::vector<std::string>& stopped = {});

}  // namespace vorl::steps
