// What turns a provisioned host into a CI test runner: the administrator's
// keys for the SSH login user (the system sshd stays in service on a CI
// host), the sudoers drop-in the CI workflow relies on, and the GitHub
// Actions runner registered with one repository and running as vorl.
//
// The runner executes pull-request code as vorl, so nothing here gives vorl
// more than fixed root commands, and no value from outside (the repository,
// the release tag GitHub's API reports, the registration token) ever becomes
// part of a root shell command unchecked: names and tags are validated and
// quoted, and the token travels only on standard input.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

inline constexpr const char* kRunnerDir = "/opt/actions-runner";
inline constexpr const char* kRunnerName = "vorl-ci";
inline constexpr const char* kRunnerLabels = "vorl-test";
inline constexpr const char* kCISudoersPath = "/etc/sudoers.d/vorl-ci";

/// The drop-in for the vorl user with uid `vorlUid`: password-less root only
/// for starting and stopping vorl's own service manager; the CI workflow's
/// commands on the platform's own files and user unit run as vorl itself
/// (a plain `sudo <command>` does), each rule with all of its arguments fixed.
std::string CISudoers(unsigned vorlUid);

/// Whether `repo` is "owner/name" by GitHub's rules: an owner of 1 to 39
/// letters, digits and inner single hyphens; a name of 1 to 100 letters,
/// digits, '.', '-' and '_', other than "." and "..".
bool ValidRunnerRepo(std::string_view repo);

/// Whether `tag` is a runner release tag: "v" and three dot-separated
/// numbers (v2.321.0).
bool ValidRunnerTag(std::string_view tag);

struct RunnerDownload {
  std::string TarballURL;
  std::string ChecksumURL;
};

/// The runner tarball and its checksum file for the release GitHub's API
/// describes in `releaseJSON` ("tag_name") and the runner architecture
/// ("x64" or "arm64"). Errors: "parsing release response: ...", "no
/// tag_name in release response", "unexpected runner release tag <tag>".
core::Result<RunnerDownload> BuildRunnerDownloadURL(std::string_view releaseJSON, std::string_view arch);

/// "x64" for x86_64 and "arm64" for aarch64; otherwise
/// "unsupported architecture: <m> (expected x86_64 or aarch64)".
core::Result<std::string> RunnerArch(std::string_view unameMachine);

/// Validates the drop-in with visudo before installing it as
/// /etc/sudoers.d/vorl-ci (root:root 0440; left alone when it already has
/// the content), and takes vorl out of the sudo group: on a CI host vorl runs
/// pull-request code, so it keeps no route to root beyond the drop-in.
/// Errors: "reading vorl's uid: ...", "writing CI sudoers: ...", "sudoers
/// validation failed: exit code N: ...", "deploying CI sudoers: ...",
/// "removing vorl from the sudo group: ...".
core::Status WriteCISudoers(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log);

/// Appends the public keys of GitHub user `login` to the authorized_keys of
/// `user` (the SSH login user) that it does not hold yet, so the
/// administrator can log in as that user. The keys reach the host on
/// standard input; a second run adds nothing.
/// Errors: "invalid GitHub username", "invalid user name ...", "failed to
/// fetch SSH keys for GitHub user ...", "failed to resolve home directory for
/// user ...", "merging admin keys: ...".
core::Status DeployAdminSSHKeys(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log, const std::string& user, const std::string& login);

/// Downloads the latest runner release for the host's architecture into
/// /opt/actions-runner (root's, the checksum verified before unpacking),
/// registers it as vorl with `repo` using `token` (on the configuring
/// program's standard input and environment only: never in an argument, a
/// file or the log; the runner does not update itself) and installs and
/// starts its service. Everything root runs there stays root's and writable
/// by nobody else; vorl owns only _work and _diag. A registered runner whose
/// tree is root's alone is not downloaded or registered again; any other tree
/// is removed first, never run.
core::Status InstallActionsRunner(const core::Context& ctx, const ssh::RemoteRunner& r,
                                  const std::string& repo, const std::string& token,
                                  const std::string& labels, const remote::Logger& log,
                                  const ssh::LineFunc& onLine);

}  // namespace vorl::steps
