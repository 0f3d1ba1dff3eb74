// Tailscale-mode ingress: the host joins the user's tailnet (interactive
// login through a URL the user opens) and `tailscale serve` publishes the
// platform over HTTPS on the host's MagicDNS name. Also the readers of
// `tailscale status --json` the install wizard uses (the node's name, a peer
// that already has the chosen host name), which scan the text for a few keys
// rather than parse it.
//
// Every Tailscale command runs under a time limit, and `tailscale up`, which
// waits for the user's login, runs in a background task that the connecting
// step cancels and joins on every way out: it never outlives the step.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "remote/logger.h"
#include "ssh/lines.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

/// Limits and intervals of the Tailscale steps.
struct TailscaleTimings {
  std::chrono::nanoseconds status = std::chrono::seconds(15);    ///< a status query
  std::chrono::nanoseconds command = std::chrono::seconds(30);   ///< enable, set, serve
  std::chrono::nanoseconds settle = std::chrono::seconds(2);     ///< after starting tailscaled
  std::chrono::nanoseconds loginURL = std::chrono::seconds(60);  ///< for `tailscale up` to print its URL
  std::chrono::nanoseconds authPoll = std::chrono::seconds(3);
  std::chrono::nanoseconds authStatus = std::chrono::seconds(10);  ///< one status query of the wait
  std::chrono::nanoseconds reminder = std::chrono::seconds(60);    ///< between "Open: <url>" lines
  std::chrono::nanoseconds authLimit = std::chrono::minutes(15);   ///< the user's time to log in
};

/// Tailscale's login host: URLs on it are login and consent pages.
inline constexpr std::string_view kTailscaleLoginHost = "login.tailscale.com";

/// The status command every reader runs.
inline constexpr const char* kTailscaleStatusCommand = "tailscale status --json 2>/dev/null";

/// Ready for use: the node is running and has its MagicDNS name.
bool TailscaleReady(std::string_view status);

/// The first white-space separated field longer than "https://" that begins
/// with it, without trailing . , ; : ) ] } " '; empty when there is none.
std::string extractTailscaleURL(std::string_view line);

/// Whether a line of `tailscale serve` asks the user to enable HTTPS for the
/// tailnet first (a login-host URL, MagicDNS with HTTPS, "https
/// certificates", "enable https", "turn on https", or consent to tailscale).
bool isTailscaleServeConsentOutput(std::string_view line);

/// The DNSName of the first peer (after "Peer") whose HostName equals `name`
/// without regard to case, without its trailing dot (the HostName itself
/// when the peer has no readable DNSName within 500 characters); empty when
/// no peer has that name.
std::string FindPeerByHostName(std::string_view status, std::string_view name);

/// Whether `tailscale serve status --json` output proxies to the local `port`.
bool ServesPort(std::string_view serveStatus, int port);

/// Installs the tailscale package from Tailscale's signed apt repository for
/// the host's release unless `tailscale` is on the PATH; output lines go to
/// `onLine`. Error: "installing Tailscale: exit code N".
core::Status InstallTailscale(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const ssh::LineFunc& onLine);

/// Whether the node is running with a name (sudo status query, 15 s limit);
/// false when the query cannot be run.
bool CheckTailscaleConnected(const core::Context& ctx, const ssh::RemoteRunner& r,
                             const TailscaleTimings& t = {});

/// Joins the tailnet unless the node is connected already: starts
/// tailscaled, runs `tailscale up` under a pseudo-terminal in a background
/// task, hands the login URL it prints to `onLoginURL` (on the calling
/// thread, at most once), and waits for the login (WaitTailscaleAuth). The
/// background task is cancelled and joined before this returns, however it
/// returns. Errors: those of WaitTailscaleAuth, and "Tailscale login failed:
/// ..." when `tailscale up` ended without the node connecting.
core::Status ConnectTailscale(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const std::function<void(const std::string& url)>& onLoginURL,
                              const TailscaleTimings& t = {});

/// Polls the status until the node is connected ("Tailscale authenticated
/// and connected"), reminding of `loginURL` (when given) every minute.
/// Errors: "Tailscale authentication interrupted — re-run 'vorl server
/// install' to continue" when `ctx` ends, "Tailscale authentication not
/// completed after <limit> — ..." after `t.authLimit`.
core::Status WaitTailscaleAuth(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log, const std::string& loginURL,
                               const TailscaleTimings& t = {});

/// Lets `user` run tailscale without sudo and switches on automatic
/// updates, unless both are set already. Errors: "setting Tailscale
/// operator: ...".
core::Status SetupTailscaleOperator(const core::Context& ctx, const ssh::RemoteRunner& r,
                                    const remote::Logger& log, const std::string& user,
                                    const TailscaleTimings& t = {});

/// Publishes the local `port` over HTTPS on the node's name (`tailscale
/// serve --bg`), unless it is published already. Output asking for HTTPS
/// consent stops the command at once with a message saying what to enable.
core::Status SetupTailscaleServe(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, int port, const TailscaleTimings& t = {});

/// The node's MagicDNS name without the trailing dot, from the status read
/// without sudo, else with it. Error: "Tailscale FQDN is empty — is
/// Tailscale connected?".
core::Result<std::string> GetTailscaleFQDN(const core::Context& ctx, const ssh::RemoteRunner& r,
                                           const TailscaleTimings& t = {});

/// FindPeerByHostName on the node's status (sudo); empty when the status
/// cannot be read.
std::string CheckTailnetDuplicateHostname(const core::Context& ctx, const ssh::RemoteRunner& r,
                                          const std::string& name, const TailscaleTimings& t = {});

}  // namespace vorl::steps
