// The user's home and XDG directories and the hosts this program talks to
// outside the platform, read from the environment on every call (tests point
// HOME, XDG_* and VORL_GITHUB_* at temporary directories and stand-ins).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace vorl::core {

/// An environment variable; nullopt when unset.
std::optional<std::string> Getenv(const char* name);
/// An environment variable when set and non-empty.
std::optional<std::string> GetenvNonEmpty(const char* name);

/// The home directory: $HOME when set and non-empty, else the password
/// database entry of the current user. Fails when neither gives one.
Result<std::string> HomeDir();

/// The temporary directory: $TMPDIR when set and non-empty, else "/tmp".
std::string TempDir();

/// GitHub's web site without a trailing slash (public key listings, the
/// app-manifest pages, the device flow): $VORL_GITHUB_URL when set and not
/// empty, else "https://github.com".
std::string GitHubWebURL();
/// GitHub's REST API without a trailing slash: $VORL_GITHUB_API_URL when set
/// and not empty, else "https://api.github.com".
std::string GitHubAPIURL();

}  // namespace vorl::core
