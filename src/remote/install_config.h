// The answers of a server install (the wizard's, or an answers file's) and
// the values generated for it: what the executor and its steps read. The
// secret fields (client secret, passwords) live only in memory: the install
// state keeps the rest (installstate::SavedConfig).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "remote/detect.h"

namespace vorl::remote {

/// The mode value that selects the public (Caddy) setup; any other server
/// mode is Tailscale.
inline constexpr const char* kModePublic = "public";

struct InstallConfig {
  std::string Mode{};  ///< "public" or "tailscale" ("ci" for a CI runner)
  std::string Domain{};
  std::string TailscaleFQDN{};
  std::string GitHubAppID{};  ///< decimal text
  std::string GitHubAppClientID{};
  std::string GitHubAppClientSecret{};  ///< secret
  std::string GitHubAppKeyPath{};       ///< PEM file on the workstation
  bool GitHubAppKeyIsTemp = false;      ///< the command deletes the file when it ends
  std::string AdminGitHubUser{};
  std::string VorlUserPassword{};  ///< secret
  std::vector<IncusBaseImage> BaseImages{};
  std::string SessionPassword{};  ///< secret: 64 lower-case hex characters
  std::string OAuthRedirectURL{};
  std::string PlatformHost{};  ///< Domain in public mode, TailscaleFQDN otherwise
  bool LivepatchEnabled = false;
  std::string CurrentHostname{};
  std::string NewHostname{};
  bool TailscaleReady = false;  ///< installed, connected and named during the wizard
};

// The checks of the install's answers, shared by the wizard's questions and
// the answers file; each fails with the message the question shows.

/// Required, at most 63 characters, letters, digits and inner hyphens.
core::Status ValidateHostname(std::string_view name);
/// Required, two or more host-name labels joined by dots.
core::Status ValidateDomain(std::string_view domain);
/// Required, a GitHub user or organisation name (at most 39 characters).
core::Status ValidateGitHubUser(std::string_view login);
/// At least 8 characters.
core::Status ValidateVorlPassword(std::string_view password);

/// 32 bytes of the system's secure random source as 64 lower-case hex digits.
core::Result<std::string> GenerateSessionPassword();

}  // namespace vorl::remote
