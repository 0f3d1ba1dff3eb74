// The SSH layer: every SSH connection goes through the system's OpenSSH
// client. A Client stands for one OpenSSH connection-sharing master that
// Connect starts in the background; every operation then starts a short-lived
// `ssh` that attaches to the master through its control socket and runs one
// remote command, so the user authenticates once per Client while each command
// keeps its own exit status and output. Those per-command processes never
// open a connection of their own (they do not prompt and do not become a
// master): once the master is gone, every operation fails at once with
// ErrMasterGone instead of connecting and authenticating afresh.
//
// A Client is immutable after Connect and holds no lock: any number of
// threads may use one Client at once. Whoever connects must Close() on every
// way out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"
#include "ssh/args.h"
#include "ssh/known_hosts.h"
#include "ssh/lines.h"
#include "ssh/quote.h"
#include "ssh/remote_runner.h"

namespace vorl::ssh {

/// An `ssh` process built by CommandContext but not started: attach its
/// standard streams (e.g. `command.in = command.out = core::Stdio::Fd(sock)`
/// to hand a TCP socket itself to `ssh`), then Run() it, or Start it and
/// Wait(context) yourself.
struct BoundCommand {
  core::Command command;
  core::Context context;  // the process is killed when this ends

  /// Starts the process and waits for it under `context`.
  core::Result<core::ExitStatus> Run() const;
};

/// Sentinel of every operation on a Client whose master has exited or lost
/// its connection ("the SSH master is gone"). Commands never fall back to a
/// connection of their own, which could stop at a password prompt or
/// authenticate afresh where the user expects the one session they approved.
const core::Error& ErrMasterGone();

class Client final : public RemoteRunner {
 public:
  /// Starts the master for user@host and waits until it is authenticated and
  /// in the background. `port` 0 leaves the port to the user's SSH
  /// configuration (Port() is then -1); a negative port means 22.
  static core::Result<Client> Connect(const std::string& host, int port, const std::string& user,
                                      bool forwardAgent = false, bool interactive = false,
                                      bool identitiesOnly = false);

  const std::string& Host() const { return host_; }
  /// The port given with "-p", or -1 when it was left to the SSH configuration.
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& ControlPath() const { return controlPath_; }
  const std::string& KnownHosts() const { return knownHosts_; }

  /// The arguments of every command process: the base arguments (see
  /// BaseArgs) plus `extra` and the destination, without "ssh" and without a
  /// remote command.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;

  /// Whether the master still answers on its control socket (it greets a
  /// new client at once). Operations check this before they start `ssh`, and
  /// again when `ssh` ends with status 255, so that a lost master is reported
  /// as ErrMasterGone rather than as a remote exit status.
  bool MasterAlive() const;

  /// The `ssh` process for `command`, unstarted, bound to `ctx`. Nothing is
  /// checked before it starts: when the master is gone the process exits
  /// with status 255 without connecting (MasterAlive() tells the cases apart).
  BoundCommand CommandContext(const core::Context& ctx, const std::string& command) const;

  /// Asks the master to exit (waiting at most `limit`) and removes the socket
  /// file whether or not that worked; returns the exit request's result.
  core::Status Close(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  /// A Client for an already running master (tests, and callers that keep
  /// the fields elsewhere). Connect is the normal way to get one.
  Client(std::string sshPath, std::string host, int port, std::string user, std::string controlPath,
         std::string knownHosts);

 private:
  core::Result<CommandOutput> doRun(const core::Context& ctx, const std::string& command) const override;
  core::Result<CommandOutput> doRunWithStdin(const core::Context& ctx, const std::string& command,
                                             std::string_view input) const override;
  core::Result<int> doRunStream(const core::Context& ctx, const std::string& command,
                                const LineFunc& onStdout, const LineFunc& onStderr) const override;
  core::Result<int> doRunStreamWithStdin(const core::Context& ctx, const std::string& command,
                                         std::istream& input, const LineFunc& onStdout,
                                         const LineFunc& onStderr) const override;
  core::Result<int> doRunStreamPty(const core::Context& ctx, const std::string& command,
                                   const LineFunc& onLine) const override;
  core::Status doUploadReader(const core::Context& ctx, const std::string& remotePath,
                              std::istream& input) const override;
  core::Status doWriteFile(const core::Context& ctx, const std::string& remotePath, std::string_view content,
                           mode_t mode) const override;
  core::Result<std::string> doReadFile(const core::Context& ctx,
                                       const std::string& remotePath) const override;

  core::Command command(const std::vector<std::string>& extra, const std::string& remote) const;
  // Killing the local `ssh` of a command only closes its channel: a remote
  // command without a terminal runs on (an apt-get, an image download). So
  // a command whose context can end carries a tag in its environment, and
  // when the context ends the host's processes with that tag, and all they
  // started, are ended too.
  class remoteRun {
   public:
    remoteRun(const Client& c, const core::Context& ctx, const std::string& remote);
    ~remoteRun();
    remoteRun(const remoteRun&) = delete;
    remoteRun& operator=(const remoteRun&) = delete;
    const std::string& text() const { return text_; }
    /// The local `ssh` for `text()`: in a process group of its own when the
    /// context can end, so that a Ctrl+C on the terminal reaches vorl alone,
    /// which ends the context and then the command, here and on the host.
    core::Command command(const std::vector<std::string>& extra) const;

   private:
    const Client& c_;
    const core::Context& ctx_;
    std::string tag_;
    std::string text_;
  };
  /// Ends every process on the host whose environment holds `tag`, and
  /// their descendants (under sudo when the user has it without a password).
  /// It runs on a thread of its own, so a cancelled call returns at once;
  /// Close waits for it before the master goes.
  void stopTagged(const std::string& tag) const;
  struct stoppers;
  /// "connection to <host> closed: the SSH master is gone".
  core::Error masterGone() const;
  core::Result<CommandOutput> collect(const core::Context& ctx, const std::string& remote,
                                      std::optional<std::string> input) const;
  core::Result<int> stream(const core::Context& ctx, const std::string& remote, std::istream* input,
                           const LineFunc& onStdout, const LineFunc& onStderr) const;

  std::string sshPath_;
  std::string host_;
  int port_ = -1;
  std::string user_;
  std::string controlPath_;
  std::string knownHosts_;
  bool forwardAgent_ = false;  // Connect's forwardAgent: every command asks for the agent too
  std::shared_ptr<stoppers> stoppers_;
};

}  // namespace vorl::ssh
