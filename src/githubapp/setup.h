// The install wizard's side of the GitHub App: creating an app through the
// manifest flow and keeping its key in a temporary file, checking an
// existing app from its key file, and the checklist of settings GitHub's
// manifest cannot carry (device flow, the Gists permission). The questions
// themselves are the wizard's; these are the operations behind them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::githubapp {

/// A file holding a new app's private key for the rest of the install: in
/// the temporary directory, named "vorl-app-<random>.pem", readable and
/// writable by the user only from the moment it exists, and removed when
/// this object is destroyed.
class TempKeyFile {
 public:
  static core::Result<std::shared_ptr<TempKeyFile>> Create(std::string_view pem);
  ~TempKeyFile();
  TempKeyFile(const TempKeyFile&) = delete;
  TempKeyFile& operator=(const TempKeyFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  explicit TempKeyFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// What the wizard keeps of an app.
struct GitHubAppSettings {
  std::string AppID;  // decimal
  std::string ClientID;
  std::string ClientSecret;
  std::string KeyPath;  // a file on the workstation
  bool KeyIsTemp = false;
  std::string OwnerLogin;  // set only for an app created on a personal account
  /// Owns the key file when KeyIsTemp: the file goes when the last copy of
  /// these settings does, so the install command keeps one until it ends.
  std::shared_ptr<TempKeyFile> TempKey;
};

/// Creates a new app on GitHub through the user's browser for the personal
/// account (`accountType` "personal") or the organisation `organization`
/// (`accountType` "org"), writes its key to a temporary file and walks the
/// user through the checklist. `platformHost` names the platform's OAuth
/// callback; empty when not known yet. `ctx` bounds the wait for the browser.
core::Result<GitHubAppSettings> CreateApp(const core::Context& ctx, core::Output& out,
                                          std::string_view platformHost, std::string_view accountType,
                                          std::string_view organization);

/// Checks an existing app by signing a JWT from its key file and asking
/// GitHub about it. `keyPath` may begin with "~/".
core::Result<GitHubAppSettings> VerifyExistingApp(core::Output& out, const std::string& keyPath,
                                                  const std::string& clientID,
                                                  const std::string& clientSecret);

/// The key-path question's check: "private key path is required" when
/// empty, "file not found or not readable: <path>" when the path (after
/// expandTilde) cannot be examined.
core::Status ValidateKeyPath(const std::string& path);

/// Shows the settings to change on the app's page and checks them after the
/// user presses Enter (read from out's input), until both checks pass. Fails
/// only when the input ends or SIGINT, SIGTERM or SIGHUP arrives, so that
/// the caller can clean up before the process ends.
core::Status showPostCreationInstructions(core::Output& out, std::string_view pageURL,
                                          std::string_view clientID, const std::string& keyPath);

/// The app's device flow answers: a device-code request for `clientID` on
/// the web host gets 200 with a "device_code".
bool checkDeviceFlowEnabled(std::string_view clientID, const core::Context& ctx = {});
/// The app (key file and client id) has the Gists permission.
bool checkGistsPermission(const std::string& keyPath, std::string_view clientID,
                          const core::Context& ctx = {});
/// GitHub's description of the app `jwt` authenticates lists permission
/// `name`.
bool checkAppPermissions(std::string_view jwt, std::string_view name, const core::Context& ctx = {});

/// "~/x" with the user's home directory in place of "~"; any other path,
/// or any path when the home directory is unknown, unchanged.
std::string expandTilde(const std::string& path);

}  // namespace vorl::githubapp
