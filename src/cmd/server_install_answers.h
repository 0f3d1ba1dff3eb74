// Unattended server installs: the wizard's answers read from a JSON file
// (`vorl server install HOST --answers FILE --yes`), checked with the
// wizard's own rules, and the answers of a finished wizard run written back
// as such a file (`--print-answers`).
//
// The file never holds a secret: the vorl user's password and the GitHub
// App's client secret come from a named environment variable
// ({"env": "NAME"}) or from a file the answers point to ({"file": "PATH"},
// relative to the answers file, readable by its owner only). The app's
// private key file must be private too.
//
//   {
//     "mode": "public",
//     "hostname": "vorl-1",
//     "domain": "vorl.example.com",
//     "adminGitHubUser": "octocat",
//     "baseImage": "ubuntu:24.04",
//     "githubApp": {
//       "appId": "123456",
//       "clientId": "Iv23liExample",
//       "privateKeyFile": "~/.config/vorl/app.pem",
//       "clientSecret": {"env": "VORL_APP_CLIENT_SECRET"}
//     },
//     "vorlPassword": {"file": "vorl-password.txt"}
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "remote/install_config.h"

namespace vorl::cmd {

/// Looks up an environment variable (getenv in the command; a table in tests).
using envLookup = std::function<std::optional<std::string>(const std::string&)>;

/// The process environment.
std::optional<std::string> processEnv(const std::string& name);

/// Reads and checks the answers file at `path`. Every missing or invalid
/// answer is reported in one error, one line each, before anything else
/// happens. Fills Mode, NewHostname (empty: keep the host's name), Domain
/// and PlatformHost/OAuthRedirectURL (public mode), AdminGitHubUser,
/// BaseImages, the GitHub App fields and VorlUserPassword.
core::Result<remote::InstallConfig> loadInstallAnswers(const std::string& path,
                                                       const envLookup& env = processEnv);

/// The answers of `cfg` as an answers file (secrets left out: they are
/// named as environment variables to set), ending with a newline.
std::string formatInstallAnswers(const remote::InstallConfig& cfg);

}  // namespace vorl::cmd
