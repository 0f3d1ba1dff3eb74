// Public-mode ingress: Caddy on the host terminates TLS for the user's domain
// with an automatically obtained certificate and proxies to the platform on
// its local port. Installs Caddy from its signed apt repository, writes the
// Caddyfile, (re)starts Caddy when its configuration changed, and waits until
// the domain answers over HTTPS, stopping early when Caddy's journal shows
// that the certificate authority refused the domain.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

/// The Caddyfile: snippets from /etc/caddy/conf.d, then one site for
/// `domain` that drops the Server header and proxies to localhost:`port`.
/// Takes the domain as given: check it with ValidCaddyDomain first.
std::string CaddyfileText(std::string_view domain, int port);

/// Whether `domain` is a host name Caddy can obtain a certificate for and
/// that cannot change the Caddyfile's structure or a shell command: labels
/// of letters, digits and hyphens (not at either end), at least two labels,
/// at most 253 characters.
bool ValidCaddyDomain(std::string_view domain);

/// The first known certificate-authority failure named in Caddy's journal
/// text, compared without regard to case, as listed (the earlier text wins
/// when several occur); nullopt when none occurs.
std::optional<std::string> FindACMEError(std::string_view journal);

/// Intervals of the HTTPS readiness wait.
struct HttpsWait {
  std::chrono::nanoseconds poll = std::chrono::seconds(5);
  std::chrono::nanoseconds progress = std::chrono::seconds(30);  ///< between "Still waiting" lines
  std::chrono::nanoseconds limit = std::chrono::minutes(15);     ///< gives up after this long
};

/// Installs Caddy from its apt repository unless `caddy` is already on the
/// PATH. Every command's output lines go to `onLine` (from two threads at
/// once). A repository key or list that cannot be downloaded fails the step
/// and leaves no file behind. Error: "installing Caddy: exit code N".
core::Status InstallCaddy(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const ssh::LineFunc& onLine);

/// Writes /etc/caddy/Caddyfile for `domain` and `port` (whole, root-owned,
/// 0644), enables and restarts Caddy when the file changed or Caddy is not
/// enabled and running, then waits for the certificate (WaitForHTTPS).
/// Errors: "invalid domain ...", "writing Caddyfile: ...", "configuring
/// Caddy: exit code N: ...", "waiting for HTTPS certificate: ...".
core::Status ConfigureCaddy(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                            const std::string& domain, int port, const HttpsWait& wait = {});

/// Polls https://<domain>/ from the host until it answers with any HTTP
/// status, logging progress; fails on an ACME error in Caddy's journal
/// (CheckCaddyACMEErrors), after `wait.limit`, or when `ctx` ends (the error
/// then wraps the context's error).
core::Status WaitForHTTPS(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const std::string& domain, const HttpsWait& wait = {});

/// Scans Caddy's journal of the last 5 seconds: "ACME certificate error:
/// <text> (check 'journalctl -u caddy' on the server for details)" when
/// FindACMEError finds one, otherwise success.
core::Status CheckCaddyACMEErrors(const core::Context& ctx, const ssh::RemoteRunner& r);

}  // namespace vorl::steps
