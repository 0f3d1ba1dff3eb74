// Child processes: spawn with chosen standard streams, wait (optionally
// under a cancellation context that kills the child), and run-to-completion
// helpers that capture output. Children get a clean signal state (empty mask,
// default dispositions) and inherit no descriptors beyond 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace vorl::core {

/// How one of the child's standard streams is connected.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, Fd, Stdout };
  Kind kind = Kind::Null;
  int fd = -1;

  /// /dev/null (the default, as in Go).
  static Stdio Null() { return {Kind::Null, -1}; }
  /// The same descriptor as ours (the terminal, usually).
  static Stdio Inherit() { return {Kind::Inherit, -1}; }
  /// A pipe; the parent's end is Process::Stdin()/Stdout()/Stderr().
  static Stdio Pipe() { return {Kind::Pipe, -1}; }
  /// The given descriptor, e.g. a connected socket; the caller keeps it
  /// (it stays open in the parent) and may pass it as stdin and stdout.
  static Stdio Fd(int descriptor) { return {Kind::Fd, descriptor}; }
  /// For stderr only: wherever stdout goes (2>&1).
  static Stdio Stdout() { return {Kind::Stdout, -1}; }
};

/// Designated initialisers work: Command{.argv = {"ssh", "-V"}, .err = Stdio::Pipe()}.
struct Command {
  /// argv[0] is looked up on $PATH unless it contains a '/'.
  std::vector<std::string> argv{};
  /// When set, the whole environment ("KEY=VALUE" entries); else ours.
  std::optional<std::vector<std::string>> env{};
  /// Applied on top of the environment above: set, then...
  std::vector<std::pair<std::string, std::string>> set_env{};
  /// ...removed.
  std::vector<std::string> unset_env{};
  /// Working directory; empty means ours.
  std::string dir{};
  Stdio in{}, out{}, err{};
  /// Start a new process group (led by the child) so a terminal's ^C does
  /// not reach it; cancellation then signals the whole group.
  bool new_process_group = false;
  /// Start a new session (implies its own process group; no controlling tty).
  bool new_session = false;
  /// Sent when the context given to Wait() ends...
  int cancel_signal = SIGKILL;
  /// ...followed by SIGKILL when the child is still alive this much later.
  std::chrono::milliseconds kill_grace{2000};
};

/// How a process ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // exit code; -1 when killed by a signal
  int signal = 0;  // terminating signal, 0 when it exited
  bool core_dumped = false;

  bool Success() const { return code == 0; }
  /// Go's text: "exit status 1", "signal: killed", "signal: terminated".
  std::string String() const;
};

/// Payload of CommandOutput()'s error for a non-zero exit (message: status text).
struct ExitError {
  ExitStatus status;
  std::string stderr_text;
};

/// Sentinel wrapped by LookPath failures ("executable file not found in $PATH").
const Error& ErrNotFound();

/// The path of an executable named `name`: `name` itself when it contains
/// '/', else the first match in the absolute directories of $PATH.
/// Error text: `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

class Process {
 public:
  /// Spawns the command. Failures read "exec: ..." (lookup) or
  /// "fork/exec <path>: <errno text>".
  static Result<Process> Start(const Command& cmd);

  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;
  /// Closes our pipe ends; a child not yet waited for is reaped if it has
  /// already exited, else left running (call Wait).
  ~Process();

  pid_t Pid() const;
  /// Sends `sig` to the child; fails once it has been waited for.
  Status Signal(int sig) const;
  /// Waits for the child to end.
  Result<ExitStatus> Wait();
  /// Waits; when `ctx` ends first, sends cancel_signal (to the group when the
  /// child leads one), SIGKILL after kill_grace, reaps the child and returns
  /// ctx.Err().
  Result<ExitStatus> Wait(const Context& ctx);

  /// Our ends of Pipe streams (invalid otherwise). Reset Stdin() to send EOF.
  UniqueFd& Stdin() { return stdin_; }
  UniqueFd& Stdout() { return stdout_; }
  UniqueFd& Stderr() { return stderr_; }

  struct State;

 private:
  Process() = default;
  std::shared_ptr<State> state_;
  UniqueFd stdin_, stdout_, stderr_;
};

/// What Run() collected.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

/// Runs `cmd` to completion under `ctx`: writes `input` (when given) to its
/// stdin and closes it, collects stdout and stderr concurrently (cmd.out and
/// cmd.err are replaced by pipes, except err = Stdout() which merges into
/// out). A non-zero exit is a value in the result, not an error; ctx ending
/// kills the child and returns ctx.Err().
Result<RunResult> Run(const Context& ctx, Command cmd, std::optional<std::string> input = std::nullopt);
/// Like Run, returning stdout; a non-zero exit is an error whose message is
/// the status text ("exit status 1") carrying an ExitError payload.
Result<std::string> CommandOutput(const Context& ctx, Command cmd,
                                  std::optional<std::string> input = std::nullopt);

}  // namespace vorl::core
