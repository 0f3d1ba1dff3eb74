// Tunnels without SSH port forwarding: a listener on 127.0.0.1 whose every
// accepted TCP connection becomes an `nc localhost <port>` process inside the
// vorl, run over a shared SSH master with the socket itself as the process's
// standard input and output (no bytes are copied by us). Used by the tunnel
// command and the daemon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "ssh/client.h"

namespace vorl::daemon {

/// Decimal text to integer as the Go runtime's strconv.Atoi reads it (an
/// optional sign, then digits). Errors read
/// `strconv.Atoi: parsing "x": invalid syntax` or `...: value out of range`.
core::Result<int64_t> Atoi(std::string_view s);

/// A port path value or argument: a decimal integer from 1 to 65535.
std::optional<int> ParsePortNumber(std::string_view s);

/// Default SSH port of a vorl's platform gateway.
inline constexpr int kVorlSSHPort = 22;

/// Opens the master for a vorl: `host` port 22, user = vorl name, no agent
/// forwarding, batch mode, no identities-only.
core::Result<ssh::Client> ConnectVorl(const std::string& platformHost, const std::string& vorlName);

/// An SSH master that is re-established when it has gone away. Before each
/// new tunnelled connection, Current() checks that the master's control
/// socket still answers; when it does not (the master died or its network
/// dropped and it exited), the master is reconnected once, serialised, so
/// that the connections after it share the new master instead of each
/// paying a handshake of its own.
class Master {
 public:
  using ConnectFunc = std::function<core::Result<ssh::Client>()>;
  using NoteFunc = std::function<void(std::string_view)>;

  /// `reconnect` opens a replacement; `note` is told about reconnects.
  Master(ssh::Client client, ConnectFunc reconnect, NoteFunc note = {});
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  /// The client to start the next connection on (see the class comment).
  /// When reconnecting fails, the old client is returned: its `ssh`
  /// processes then connect on their own.
  std::shared_ptr<const ssh::Client> Current();
  /// The current client without any check.
  std::shared_ptr<const ssh::Client> Client() const;
  /// Tells the current master to exit; later Current() calls do not
  /// reconnect.
  core::Status Close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ssh::Client> client_;
  ConnectFunc reconnect_;
  NoteFunc note_;
  bool closed_ = false;
};

/// Whether something accepts connections on the Unix socket at `path`.
bool probeSocket(const std::string& path);

/// Per-connection notifications (all optional); `n` counts accepted
/// connections from 1.
struct ConnectionEvents {
  std::function<void(int n, const std::string& peer)> opened;
  std::function<void(int n, const core::Error& err)> startFailed;
  std::function<void(int n)> closed;
};

/// One listener on 127.0.0.1 and its accept loop.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  /// Binds 127.0.0.1:`port`. With `attempts` > 1 the next higher ports are
  /// tried too ("failed to find free local port starting from %d" when none
  /// binds); with 1 the bind error itself is returned
  /// ("listen tcp 127.0.0.1:%d: bind: address already in use"). The tunnel's
  /// context is a child of `parent`.
  static core::Result<std::shared_ptr<Tunnel>> Listen(const core::Context& parent, int port,
                                                      int attempts = 1);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  int LocalPort() const { return port_; }
  const core::Context& Context() const { return ctx_; }

  /// Accepts until Stop() and serves each connection on a thread of its own;
  /// returns once every connection has finished. Call once.
  void Serve(std::shared_ptr<Master> master, int remotePort, ConnectionEvents events = {});
  /// Serve on a thread of its own; Done() tells when it has returned.
  void ServeInBackground(std::shared_ptr<Master> master, int remotePort, ConnectionEvents events = {});
  /// Cancels the tunnel's context (ending every connection at once) and
  /// closes the listener. Any thread, any number of times; never blocks.
  void Stop();
  /// Waits up to `limit` for Serve to return; true when it has.
  bool WaitDone(std::chrono::milliseconds limit);

 private:
  Tunnel() = default;
  void serveConnection(const std::shared_ptr<Master>& master, int remotePort, const ConnectionEvents& ev,
                       int n, int fd, const std::string& peer);

  int listenFd_ = -1;
  int port_ = 0;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;     // connection handlers running
  bool done_ = false;  // Serve has returned
};

}  // namespace vorl::daemon
