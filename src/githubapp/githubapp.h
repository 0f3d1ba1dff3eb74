// GitHub App setup: the app-manifest flow that creates a new app through the
// user's browser and a short-lived loopback server, the one-time code
// exchange, the description of the app a JWT authenticates, and app JWTs.
//
// GitHub's addresses are settings so tests can point them at a loopback
// stand-in: the web host is $VORL_GITHUB_URL (default https://github.com)
// and the REST API host is $VORL_GITHUB_API_URL (default
// https://api.github.com), each when set and non-empty, a trailing "/"
// dropped. $VORL_INSTALL_CALLBACK_PORT fixes the loopback server's port.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::githubapp {

struct HookAttributes {
  std::string url;
  bool active = false;
};

/// The document posted to GitHub's "new app from manifest" page.
struct AppManifest {
  std::string Name;
  std::string URL;
  std::optional<HookAttributes> Hook;  // omitted from the JSON when absent
  std::string RedirectURL;
  std::vector<std::string> CallbackURLs;
  bool Public = true;
  /// Permission name to access level; written in ascending key order.
  std::vector<std::pair<std::string, std::string>> DefaultPermissions;
  std::vector<std::string> DefaultEvents;
};

struct Owner {
  std::string Login;
};

/// GitHub's answer to the code exchange.
struct ManifestCredentials {
  int64_t ID = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string PEM;
  std::string HTMLURL;
  Owner owner;
};

/// The app a JWT authenticates, as GitHub describes it.
struct AppInfo {
  int64_t ID = 0;
  std::string Name;
  std::string HTMLURL;
  Owner owner;
};

/// The loopback server's port from $VORL_INSTALL_CALLBACK_PORT: a decimal
/// 1..65535, else 0 (the system picks a free port).
int CallbackPort();

/// The manifest for a loopback server on `port` whose routes start with
/// `secretPath` ("/" + random hex), and the platform's OAuth callback URLs
/// (empty when the platform's host is not known yet).
AppManifest BuildManifest(int port, std::string_view secretPath,
                          const std::vector<std::string>& callbackURLs);
/// Compact JSON in the manifest's field order, with <, > and & (and U+2028,
/// U+2029) written as \u escapes so the text is safe inside HTML.
core::Result<std::string> marshalManifest(const AppManifest& m);
/// The local page that posts `manifestJSON` to `base` + "/settings/apps/new"
/// as soon as it loads.
std::string ManifestFormHTML(std::string_view base, std::string_view state, std::string_view manifestJSON);

/// Runs the manifest flow: serves "<secret>/create" and "<secret>/callback"
/// on 127.0.0.1, where <secret> is "/" + 32 random hex digits, points the
/// user's browser at "<secret>/create" (or prints the address), and returns
/// the credentials from the first "<secret>/callback" request, or its error,
/// or ctx's error when ctx ends first. Only connections of this user's
/// programs (or root's) are answered: another account on the machine gets
/// 403 even with the address. `base` is the web host, or the web host +
/// "/organizations/<name>" for an organisation's app.
core::Result<ManifestCredentials> RunManifestFlow(const core::Context& ctx, core::Output& out,
                                                  std::string_view base,
                                                  const std::vector<std::string>& callbackURLs);

/// Exchanges the one-time code from the callback for the new app's
/// credentials (15-second limit).
core::Result<ManifestCredentials> ExchangeManifestCode(std::string_view code);

/// Describes the app that `jwt` authenticates (15-second limit).
core::Result<AppInfo> GetAppInfo(std::string_view jwt);

/// An RS256 app JWT from the first PEM block of `pem` (a PKCS #1 or PKCS #8
/// RSA private key): "iss" = issuer, "iat" = now - 60 s, "exp" = now + 480 s,
/// in whole seconds since the epoch.
core::Result<std::string> SignJWT(
    std::string_view pem, std::string_view issuer,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
/// SignJWT on the contents of the file at `path`.
core::Result<std::string> SignJWTFromFile(const std::string& path, std::string_view issuer);

}  // namespace vorl::githubapp
