// Keeps the CLI itself current: a once-a-day notice after a successful
// command when the active platform server offers a newer CLI, and an in-place
// replacement of the running executable by a verified download after a
// server update. Development builds ("dev" or no version) do neither, and a
// CLI inside the macOS companion application bundle is never touched.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/build_info.h"
#include "core/error.h"
#include "core/output.h"
#include "releases/releases.h"

namespace vorl::update {

/// Seconds between two checks: a check is due once this much has passed.
inline constexpr std::chrono::seconds kCheckInterval{86400};
/// Overall limit of the request to the platform server.
inline constexpr std::chrono::milliseconds kCheckTimeout{1000};

/// Everything Check depends on besides the running version; the defaults are
/// the real process (standard error, the environment, the configuration).
struct CheckOptions {
  /// Where the notice goes; its ErrIsTerminal() gates the whole check.
  core::Output* out = nullptr;  // nullptr: core::Output::Std()
  /// `CI` is set in the environment.
  bool ci = false;
  /// `VORL_NO_UPDATE_NOTIFIER` is set in the environment.
  bool optedOut = false;
  /// The active server's base URL (default: the configuration's active server).
  std::function<core::Result<std::string>()> activeServerURL;
  /// Check time file (default: checkFilePath()).
  std::string checkFile;
  /// Current time (default: the system clock).
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds timeout = kCheckTimeout;
  /// The running executable for IsBundled (default: this process's).
  std::string executablePath;
};

/// The daily update check of the post-command hook, for the real process:
/// notices go to standard error, and nothing at all happens (no request, no
/// file written) when standard error is not a terminal, when `CI` is set or
/// when `VORL_NO_UPDATE_NOTIFIER` is set. Never fails and prints nothing but
/// the notice.
void Check(std::string_view running);
/// The same, with the notice going to `out` (whose ErrIsTerminal() gates it);
/// this is what the post-command hook calls.
void Check(std::string_view running, core::Output& out);
/// Check with every dependency given.
void CheckWith(std::string_view running, const CheckOptions& opts);

/// Whether the environment lets the notice run at all (terminal stderr, no
/// `CI`, no `VORL_NO_UPDATE_NOTIFIER`).
bool noticeAllowed(bool stderrIsTerminal, bool ci, bool optedOut);

/// $HOME/.config/vorl/last-update-check.json, or "" when the home directory
/// is unknown. Always below the home directory, whatever XDG_CONFIG_HOME says.
std::string checkFilePath();
/// True when `path` is not empty and the recorded check is missing,
/// unreadable, or at least kCheckInterval old at `now`.
bool shouldCheck(const std::string& path, std::chrono::system_clock::time_point now);
bool shouldCheck();
/// Records `now` as the last check attempt (directory 0700, file 0600).
/// Errors are ignored.
void saveCheckTime(const std::string& path, std::chrono::system_clock::time_point now);
void saveCheckTime();

/// True when the running executable (or `executablePath`), with its symbolic
/// links resolved, lies inside a macOS application bundle.
bool IsBundled(const std::string& executablePath = "");

struct Semver {
  long major = 0, minor = 0, patch = 0;
  std::string prerelease;
  bool operator==(const Semver&) const = default;
};
/// An optional "v", then major.minor.patch with an optional "-pre-release";
/// missing or unreadable numbers are 0.
Semver parseSemver(std::string_view text);
/// The number after the last "." of a pre-release text; 0 when none.
long parsePrerelaseNumber(std::string_view prerelease);
/// True when version a is newer than version b.
bool IsNewer(std::string_view a, std::string_view b);

struct SelfUpdateOptions {
  /// The release service (default: the build setting).
  std::string baseURL{core::ReleasesBaseURL()};
  /// The executable to replace (default: this process's executable).
  std::string executablePath;
  std::chrono::milliseconds timeout = releases::kArtifactTimeout;
};

/// Replaces the running executable with the CLI binary of `release` once its
/// SHA-256 checksum matches. Does nothing for development builds or when
/// `running` already is the release's version; refuses inside the companion
/// application bundle.
core::Status SelfUpdate(const releases::Release& release, const std::string& token, std::string_view running,
                        const SelfUpdateOptions& opts = {});

/// Fetches the checksum file at `url` and compares its first field, exactly
/// and case-sensitively, with the lower-case hex SHA-256 of `data`.
core::Status verifyChecksum(std::string_view data, const std::string& url, const std::string& token,
                            std::chrono::milliseconds timeout = releases::kArtifactTimeout);

/// Writes `data` to a new temporary file beside `path` (mode 0755) and
/// renames it over `path` in one step. The temporary file is removed on
/// every failure.
core::Status atomicReplace(const std::string& path, std::string_view data);

}  // namespace vorl::update
