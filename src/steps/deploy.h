// Putting the platform itself on the host: the release (fetched and verified
// on the workstation, unpacked beside the running build and swapped in), its
// data directory and ownership, the environment file and the GitHub App key
// (private from their first byte), the vorl user's systemd service, the wait
// for its HTTP endpoint, and the installation marker later installs read.
//
// Layout on the host:
//   /opt/vorl                        vorl:vorl 0700, the release (apps/platform/...)
//   /opt/vorl/apps/platform/.data    the platform's data; kept across releases
//   /opt/vorl/.env                   vorl:vorl 0600
//   /etc/vorl/github-app.pem         vorl:vorl 0600
//   ~vorl/.config/systemd/user/vorl.service   vorl:vorl 0644
//   /opt/vorl/.installed             vorl:vorl 0644
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"
#include "steps/incus.h"
#include "steps/mode.h"

namespace vorl::steps {

/// The install configuration values the environment file carries (taken
/// from remote::InstallConfig by the executor).
struct EnvironmentConfig {
  std::string GitHubAppID;
  std::string GitHubAppClientID;
  std::string GitHubAppClientSecret;
  std::string SessionPassword;   ///< line left out when empty
  std::string OAuthRedirectURL;  ///< line left out when empty
  std::string PlatformHost;
  std::string AdminGitHubUser;
};

/// What /opt/vorl/.installed records.
struct InstallMarker {
  std::string Version;      ///< release tag ("ci" for a CI runner)
  std::string InstalledAt;  ///< RFC 3339 in UTC
  std::string Mode;         ///< "public", "tailscale" or "ci"; may be empty
  std::string Purpose;      ///< "ci" for a CI runner; empty for a server
  bool operator==(const InstallMarker&) const = default;
};

/// How long SetupSystemdService waits for the platform to answer, and how
/// often it asks.
struct HealthWait {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
};

// ---- Release ------------------------------------------------------------------------

/// How DownloadRelease treats the host.
struct ReleaseOptions {
  bool sudo = false;          ///< as root (install), else as the connected user (update, as vorl)
  bool keepPrevious = false;  ///< keep the replaced build aside until it is restored or dropped
};

/// Fetches the tarball (and, when `checksumURL` is not empty, its published
/// SHA-256) on the workstation with `token`, verifies it, and only then
/// touches the host: the tarball is streamed into a private staging
/// directory under /opt/vorl and unpacked there, then swapped in (the built
/// application replaced whole, the rest of the release laid over /opt/vorl,
/// the data directory kept except the content database, which the release
/// rebuilds). A failed download, a checksum mismatch or a broken archive
/// leaves the running build as it was. The release already in place
/// (same digest) is not unpacked again. Progress lines go to `output`; the
/// host commands run as root with `opts.sudo` (install) or as the connected
/// user (update, as vorl). The host never contacts the release service and the
/// token never leaves this process.
/// Errors: "downloading checksum: ...", "checksum file is empty",
/// "downloading release tarball: ...", "checksum mismatch: expected E, got A",
/// "creating /opt/vorl: ...", "uploading tarball: ...", "extracting release:
/// exit code N", "installing release: ...". With `opts.keepPrevious` the build
/// it replaces is kept aside until RestorePreviousRelease or
/// DropPreviousRelease (an update that must prove the new one healthy).
core::Status DownloadRelease(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                             const std::string& tarballURL, const std::string& checksumURL,
                             const std::string& token, const ssh::LineFunc& output, ReleaseOptions opts = {});

/// Puts back the build DownloadRelease kept aside (application, version
/// files, digest); nothing to do when none was kept.
core::Status RestorePreviousRelease(const core::Context& ctx, const ssh::RemoteRunner& r,
                                    const remote::Logger& log, bool sudo);
/// Removes the build DownloadRelease kept aside.
core::Status DropPreviousRelease(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, bool sudo);

/// mkdir -p /opt/vorl/apps/platform/.data as root.
core::Status CreateDataDirectory(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log);

/// /opt/vorl and everything under it to vorl:vorl, and /opt/vorl to 0700.
core::Status ConfigureOwnership(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log);

// ---- Secrets --------------------------------------------------------------------------

/// The text of /opt/vorl/.env, from the GitHub App's values, the session
/// password and redirect URL (each line left out when empty), the platform
/// host and the administrator. Values are written verbatim; a value holding
/// a line break (which would add lines of its own to the file) is refused
/// with "<NAME> must not contain a line break".
core::Result<std::string> EnvironmentFile(std::span<const ImageFingerprint> fingerprints,
                                          const EnvironmentConfig& cfg);

/// Writes /opt/vorl/.env (vorl:vorl, 0600 from its creation; rewritten only
/// when its content, mode or owner differ). The secrets travel on standard
/// input and appear in no argument, log line or error.
/// Errors: "writing .env file: ...", "deploying .env file: ...".
core::Status WriteEnvironment(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              std::span<const ImageFingerprint> fingerprints, const EnvironmentConfig& cfg);

/// Copies the local key file byte for byte to /etc/vorl/github-app.pem
/// (vorl:vorl, 0600 from its creation; rewritten only when it differs).
/// Errors: "reading private key file <path>: ...", "creating /etc/vorl: ...",
/// "deploying private key: ...".
core::Status UploadPrivateKey(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const std::string& keyPath);

// ---- Service --------------------------------------------------------------------------

/// The vorl user's unit file vorl.service.
std::string ServiceUnit();

/// Installs vorl.service for the vorl user, keeps the user's service manager
/// running without a login (lingering), and, outside CI mode, enables
/// and starts the service and waits until it answers. Each part is done
/// only when missing: an unchanged unit is not rewritten or reloaded, an
/// enabled and running service that answers is left alone, and one that
/// runs but does not answer is restarted.
/// Errors: "writing systemd unit: ...", "deploying systemd unit: ...",
/// "starting systemd service: ...", "health endpoint not responding after 1m0s".
core::Status SetupSystemdService(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, Mode mode, HealthWait wait = {});

/// Probes http://localhost:31225/ on the host (as the connected user, not
/// logged) every `interval` until it answers with an HTTP status or
/// `timeout` passes: "health endpoint not responding after <timeout>".
core::Status WaitForHealth(const core::Context& ctx, const ssh::RemoteRunner& r,
                           std::chrono::nanoseconds timeout,
                           std::chrono::nanoseconds interval = std::chrono::seconds(2));

// ---- Installation marker ------------------------------------------------------------

/// Compact JSON, keys in the order version, installedAt, mode, purpose (the
/// last two left out when empty), no final newline.
std::string EncodeInstallMarker(const InstallMarker& m);
/// The marker in `text`; nullopt for empty text, invalid JSON or an empty
/// version.
std::optional<InstallMarker> ParseInstallMarker(std::string_view text);

/// Records the installation in /opt/vorl/.installed (vorl:vorl, 0644) with
/// the current time. A marker that already records the same version, mode
/// and purpose is kept, with its original time.
/// Error: "deploying installation marker: ...".
core::Status WriteInstallationMarker(const core::Context& ctx, const ssh::RemoteRunner& r,
                                     const remote::Logger& log, const std::string& version, Mode mode,
                                     const std::string& purpose);

/// Removes /opt/vorl/.installed (nothing to do when it is not there): the
/// install that wrote it did not finish its hand-over, and the next run must
/// not take the host for installed.
core::Status RemoveInstallationMarker(const core::Context& ctx, const ssh::RemoteRunner& r,
                                      const remote::Logger& log);

/// The host's marker, or nullopt when there is none (missing, unreadable,
/// empty, invalid, or without a version). Read as the connected user, and
/// as root when that user cannot read it (/opt/vorl is private to vorl).
std::optional<InstallMarker> ReadInstallationMarker(const core::Context& ctx, const ssh::RemoteRunner& r);

}  // namespace vorl::steps
