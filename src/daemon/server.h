// The daemon: poller, tunnels on request and the JSON HTTP API on loopback.
//
// The API has no authentication, so it trusts a request only as far as a
// loopback service can: it answers only requests addressed to it by name
// (Host header 127.0.0.1:<port>, localhost:<port> or [::1]:<port>, where
// <port> is the port actually listened on), which stops a web page that
// rebinds its own domain to 127.0.0.1 from reading or driving it, and it
// refuses state-changing requests that carry the Origin of any page other
// than the polled servers' own.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/output.h"
#include "daemon/http_guard.h"
#include "daemon/poller.h"

namespace vorl::daemon {

/// core::Output as a type. core/process.h declares a function of the same
/// name, which hides the class wherever both headers are seen.
using Out = class core::Output;

inline constexpr int kDaemonPort = 41222;
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};
/// Local ports tried for one tunnel: the preferred one and the next 99.
inline constexpr int kLocalPortAttempts = 100;

struct Options {
  std::string host = "127.0.0.1";
  /// 0 binds any free port (tests); Port() tells which.
  int port = kDaemonPort;
  std::chrono::milliseconds pollInterval = kPollInterval;
  std::chrono::milliseconds grace = kShutdownGrace;
  /// Stop on SIGINT/SIGTERM (off for in-process tests).
  bool watchSignals = true;
  /// What one client may make the API hold: request sizes, deadlines,
  /// connections.
  RequestLimits limits;
};

/// The JSON text of a response: keys as given, <, > and & (and U+2028,
/// U+2029) escaped as \u003c, \u003e, \u0026, then one newline.
std::string EncodeJSON(const nlohmann::ordered_json& j);
/// "https://" + key, or the key itself when it contains "://".
std::string OriginForServer(const std::string& key);

class Daemon {
 public:
  Daemon(std::vector<ServerClient> servers, Options opts, Out& out, LogFunc log = StderrLog());
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Binds, starts the poller and serves until Shutdown(). Fails with
  /// "daemon failed: %w (is another instance running on port %d?)".
  core::Status Run();
  /// The bound port once Run is serving (0 before).
  int Port() const;
  /// Blocks until Run is serving or has failed; false on failure.
  bool WaitListening(std::chrono::milliseconds limit) const;
  /// The once-only shutdown: poller, tunnels, masters, then the HTTP server
  /// (graceful, bounded by the grace period). Safe from any thread.
  void Shutdown();

  State& state();
  SSHManager& sshManager();
  /// Per-vorl open locks that exist right now (held or waited for).
  std::size_t OpenLocksHeld() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Makes sure `ssh` processes find an agent: asks the login shell for its
/// SSH_AUTH_SOCK, then tries the known agent sockets (see the command's
/// documentation). Prints what it chose.
void discoverSSHAgentSocket(Out& out);

}  // namespace vorl::daemon
