// The resumable state of a server install (and, in a tree of its own, of a
// CI-runner install): one small JSON file per target host on the
// workstation with the release being installed, the wizard's answers and
// the names of the completed steps. Secrets (passwords, the GitHub App's
// private key and client secret) are never part of it.
//
// Files: <config dir>/servers/<sanitised host>/install.json and
// <config dir>/ci-runners/<sanitised host>/install.json, where the sanitised
// host has every ':', '/' and '\' replaced by '_'. The JSON form is fixed:
// keys in declaration order, two-space indentation, a final newline,
// "completedSteps": null while no step has completed, times in RFC 3339 with
// the local offset and up to nanoseconds. Saves go through "<path>.tmp" and
// a rename, so the file is always the old or the new content.
//
// One install command at a time per host is assumed; there is no lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace vorl::installstate {

/// The wizard's answers; every field is written only when not empty.
struct SavedConfig {
  std::string Mode{};  ///< "public", "tailscale" or "ci"
  std::string Domain{};
  std::string TailscaleFQDN{};
  std::string GitHubAppID{};
  std::string GitHubAppClientID{};
  std::string AdminGitHubUser{};
  std::string OAuthRedirectURL{};
  std::string PlatformHost{};
  std::string NewHostname{};
  std::string BaseImageAlias{};
  std::string RunnerRepo{};
  std::string RunnerLabel{};  ///< read back when present; no command writes it
  bool operator==(const SavedConfig&) const = default;
};

struct InstallState {
  std::string Host{};  ///< as given on the command line
  std::string ReleaseTag{};
  SavedConfig Config;
  std::vector<std::string> CompletedSteps{};  ///< in completion order
  core::Time StartedAt;
  core::Time UpdatedAt;
  /// Completed step -> fingerprint of the non-secret answers it ran with
  /// (never a secret): a step whose answers changed runs again on resume.
  /// Written as "stepAnswers" after "updatedAt", only when not empty, so a
  /// state without it reads and writes as it always did.
  std::map<std::string, std::string> StepAnswers{};
  bool operator==(const InstallState&) const = default;

  /// Exact, case-sensitive membership in CompletedSteps.
  bool IsCompleted(const std::string& step) const;
  /// Appends `step` unless present; always moves UpdatedAt to now.
  void MarkCompleted(const std::string& step);
  /// As MarkCompleted, also recording the answers' fingerprint (none when
  /// empty).
  void MarkCompleted(const std::string& step, const std::string& answers);
  /// Forgets that `step` completed (it was undone); moves UpdatedAt to now.
  void Unmark(const std::string& step);
};

/// `host` with every ':', '/' and '\' replaced by '_' (2001:db8::1 -> 2001_db8__1).
std::string SanitizeHost(const std::string& host);

/// The exact file content Save writes for `s`; "marshaling ..." errors only
/// for what cannot be encoded.
core::Result<std::string> Encode(const InstallState& s);
/// Parses a state file's content (unknown keys ignored, missing keys empty).
core::Result<InstallState> Decode(const std::string& text);

// ---- Server installs ----------------------------------------------------------------

/// <config dir>/servers/<sanitised host>/install.json
core::Result<std::string> StatePath(const std::string& host);
/// The saved state, or a fresh one (Host set, both times now, nothing
/// written) when there is no file.
core::Result<InstallState> Load(const std::string& host);
/// Writes the state atomically (directory 0700, file 0600); UpdatedAt is
/// left as it is.
core::Status Save(const InstallState& s);
/// Deletes the state file (a missing one is fine); the directory stays.
core::Status Clear(const std::string& host);
/// The sanitised names of the "servers" entries that are directories holding
/// an install.json, sorted; empty when the directory does not exist.
core::Result<std::vector<std::string>> ListHosts();

// ---- CI runners (same format, own tree, own error texts) ---------------------------------

core::Result<std::string> StatePathCI(const std::string& host);
core::Result<InstallState> LoadCI(const std::string& host);
core::Status SaveCI(const InstallState& s);
core::Status ClearCI(const std::string& host);

}  // namespace vorl::installstate
