#include "ssh/client.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fs.h"
#include "core/gofmt.h"
#include "core/strings.h"

namespace vorl::ssh {

namespace {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

// Copies `in` into `fd` until the stream ends or the reader goes away, then
// closes `fd` so the remote command sees end of input. SIGPIPE is blocked on
// this thread while writing, and one raised here is consumed, so a command
// that stops reading early never kills our process.
void copyStreamToFd(std::istream& in, core::UniqueFd fd) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  std::vector<char> buf(64 * 1024);
  bool open = true;
  while (open && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd.get(), buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        open = false;  // EPIPE: the command stopped reading; not an error
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  fd.reset();

  if (!wasPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero{};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Collects everything from `fd` until its end.
std::string readAll(int fd) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The error of a finished process in Go's words ("exit status 1"), or none.
std::optional<Error> exitError(const core::ExitStatus& st) {
  if (st.Success()) return std::nullopt;
  return Error(st.String());
}

}  // namespace

// ---- BoundCommand -----------------------------------------------------------

Result<core::ExitStatus> BoundCommand::Run() const {
  if (context.Done()) return Fail(context.Err());
  auto proc = VORL_TRY(core::Process::Start(command));
  return proc.Wait(context);
}

// ---- Connect ------------------------------------------------------------------

Client::Client(std::string sshPath, std::string host, int port, std::string user, std::string controlPath,
               std::string knownHosts)
    : sshPath_(std::move(sshPath)),
      host_(std::move(host)),
      port_(port),
      user_(std::move(user)),
      controlPath_(std::move(controlPath)),
      knownHosts_(std::move(knownHosts)) {}

Result<Client> Client::Connect(const std::string& host, int port, const std::string& user, bool forwardAgent,
                               bool interactive, bool identitiesOnly) {
  VORL_CHECK(ValidateDestinationPart("user", user));
  VORL_CHECK(ValidateDestinationPart("host", host));

  auto sshPath = core::LookPath("ssh");
  if (!sshPath) return Fail(core::Wrap("ssh binary not found in PATH", sshPath.error()));
  auto knownHosts = KnownHostsPath();
  if (!knownHosts) return Fail(core::Wrap("preparing SSH known_hosts file", knownHosts.error()));
  auto controlPath = NewControlPath();
  if (!controlPath) return Fail(core::Wrap("generating control path", controlPath.error()));

  const ConnectOptions opts{forwardAgent, interactive, identitiesOnly};
  // Runs the master in the foreground until OpenSSH has authenticated and
  // forked it into the background; returns the failure note, if any.
  auto startMaster = [&](int p) -> std::optional<Error> {
    core::Command cmd;
    cmd.argv = {*sshPath};
    auto args = MasterArgs(*controlPath, *knownHosts, p, user, host, opts);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.err = core::Stdio::Pipe();
    auto res = core::Run(core::Context::Background(), cmd);
    if (!res) return res.error();
    if (res->status.Success()) return std::nullopt;
    std::string msg(core::TrimSpace(res->err));
    if (msg.empty()) return Error(res->status.String());
    return Error(msg);
  };

  if (port == 0) {
    if (auto err = startMaster(0)) return Fail(core::Wrap(fmt::format("connecting to {}", host), *err));
    return Client(*sshPath, host, -1, user, *controlPath, *knownHosts);
  }

  const std::vector<int> ports = {port > 0 ? port : 22};
  std::vector<std::string> notes;
  for (int p : ports) {
    auto err = startMaster(p);
    if (!err) return Client(*sshPath, host, p, user, *controlPath, *knownHosts);
    notes.push_back(fmt::format("port {}: {}", p, err->message()));
  }
  return Fail(core::Wrap(fmt::format("connecting to {} (tried ports {})", host, core::FormatList(ports)),
                         Error(core::Join(notes, "; "))));
}

// ---- Commands -------------------------------------------------------------------

std::vector<std::string> Client::Args(const std::vector<std::string>& extra) const {
  return BaseArgs(controlPath_, knownHosts_, port_, extra, user_, host_);
}

core::Command Client::command(const std::vector<std::string>& extra, const std::string& remote) const {
  core::Command cmd;
  cmd.argv = {sshPath_};
  auto args = Args(extra);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.argv.push_back(remote);
  return cmd;
}

Result<CommandOutput> Client::Run(const std::string& command) const {
  return RunContext(core::Context::Background(), command);
}

Result<CommandOutput> Client::RunContext(const core::Context& ctx, const std::string& remote) const {
  auto res = core::Run(ctx, command({}, remote));
  if (!res) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(core::Wrap("running command", res.error()));
  }
  return CommandOutput{std::move(res->out), std::move(res->err), res->status.code};
}

Result<int> Client::RunStream(const std::string& command, const LineFunc& onStdout,
                              const LineFunc& onStderr) const {
  return runStream(command, nullptr, onStdout, onStderr);
}

Result<int> Client::RunStreamWithStdin(const std::string& command, std::istream& input, const LineFunc& onStdout,
                                       const LineFunc& onStderr) const {
  return runStream(command, &input, onStdout, onStderr);
}

Result<int> Client::runStream(const std::string& remote, std::istream* input, const LineFunc& onStdout,
                              const LineFunc& onStderr) const {
  core::Command cmd = command({}, remote);
  if (input) cmd.in = core::Stdio::Pipe();
  cmd.out = core::Stdio::Pipe();
  cmd.err = core::Stdio::Pipe();
  auto proc = core::Process::Start(cmd);
  if (!proc) return Fail(core::Wrap("starting command", proc.error()));

  core::UniqueFd out = std::move(proc->Stdout());
  core::UniqueFd err = std::move(proc->Stderr());
  std::jthread writer;
  if (input) writer = std::jthread([input, fd = std::move(proc->Stdin())]() mutable {
    copyStreamToFd(*input, std::move(fd));
  });
  {
    // One reader per stream, each on its own thread, so neither stream can
    // fill its pipe and stall the other.
    std::jthread errReader([&] { ReadLines(err.get(), onStderr); });
    std::jthread outReader([&] { ReadLines(out.get(), onStdout); });
  }
  auto st = proc->Wait();
  if (!st) return Fail(core::Wrap("waiting for command", st.error()));
  return st->code;
}

Result<int> Client::RunStreamPty(const std::string& command, const LineFunc& onLine) const {
  return runPty(nullptr, command, onLine);
}

Result<int> Client::RunStreamPtyContext(const core::Context& ctx, const std::string& command,
                                        const LineFunc& onLine) const {
  return runPty(&ctx, command, onLine);
}

Result<int> Client::runPty(const core::Context* ctx, const std::string& remote, const LineFunc& onLine) const {
  if (ctx && ctx->Done()) return Fail(ctx->Err());
  core::Command cmd = command({"-tt"}, remote);
  cmd.out = core::Stdio::Pipe();
  cmd.err = core::Stdio::Null();
  auto proc = core::Process::Start(cmd);
  if (!proc) return Fail(core::Wrap("starting command", proc.error()));
  core::UniqueFd out = std::move(proc->Stdout());

  if (!ctx) {
    ReadLines(out.get(), onLine);
    auto st = proc->Wait();
    if (!st) return Fail(core::Wrap("waiting for command", st.error()));
    return st->code;
  }

  // The master, not only our `ssh`, holds the write end of the output pipe,
  // so killing `ssh` does not end the stream at once: a wake pipe stops the
  // reader as soon as the context ends.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    (void)proc->Signal(SIGKILL);
    (void)proc->Wait();
    return Fail(core::Wrap("starting command", core::OsErr("pipe", "", errno)));
  }
  core::UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  {
    auto reg = ctx->OnDone([fd = wakeWrite.get()] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });
    ReadLines(out.get(), onLine, wakeRead.get());
  }
  auto st = proc->Wait(*ctx);
  if (!st) {
    if (ctx->Done()) return Fail(ctx->Err());
    return Fail(core::Wrap("waiting for command", st.error()));
  }
  return st->code;
}

// ---- Files --------------------------------------------------------------------

Status Client::UploadReader(const std::string& remotePath, std::istream& input) const {
  core::Command cmd = command({}, "cat > " + ShellQuote(remotePath));
  cmd.in = core::Stdio::Pipe();
  cmd.err = core::Stdio::Pipe();
  auto fail = [&](const Error& cause, const std::string& stderrText) {
    return Fail(core::Errorf(cause, "uploading to {}: {}: {}", remotePath, cause.message(), stderrText));
  };
  auto proc = core::Process::Start(cmd);
  if (!proc) return fail(proc.error(), "");
  core::UniqueFd err = std::move(proc->Stderr());
  std::string stderrText;
  {
    std::jthread writer([&input, fd = std::move(proc->Stdin())]() mutable { copyStreamToFd(input, std::move(fd)); });
    stderrText = readAll(err.get());
  }
  auto st = proc->Wait();
  if (!st) return fail(st.error(), stderrText);
  if (auto e = exitError(*st)) return fail(*e, stderrText);
  return core::Ok();
}

Status Client::WriteFile(const std::string& remotePath, std::string_view content, mode_t mode) const {
  const std::string q = ShellQuote(remotePath);
  const std::string remote = fmt::format("cat > {} && chmod {:o} {}", q, static_cast<unsigned>(mode), q);
  auto res = core::Run(core::Context::Background(), command({}, remote), std::string(content));
  if (!res)
    return Fail(core::Errorf(res.error(), "writing file {}: {}: {}", remotePath, res.error().message(), ""));
  if (auto e = exitError(res->status))
    return Fail(core::Errorf(*e, "writing file {}: {}: {}", remotePath, e->message(), res->err));
  return core::Ok();
}

Result<std::string> Client::ReadFile(const std::string& remotePath) const {
  auto res = Run("cat " + ShellQuote(remotePath));
  if (!res) return Fail(core::Errorf(res.error(), "reading file {}: {}", remotePath, res.error().message()));
  if (res->ExitCode != 0)
    return Fail(core::NewError("reading file {}: exit code {}: {}", remotePath, res->ExitCode, res->Stderr));
  return std::move(res->Stdout);
}

BoundCommand Client::CommandContext(const core::Context& ctx, const std::string& remote) const {
  return BoundCommand{command({}, remote), ctx};
}

// ---- Close ----------------------------------------------------------------------

Status Client::Close(std::chrono::milliseconds limit) const {
  Status result = core::Ok();
  core::Command cmd;
  cmd.argv = {sshPath_};
  auto args = ExitArgs(controlPath_, knownHosts_, user_, host_);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.out = core::Stdio::Null();
  cmd.err = core::Stdio::Null();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
  auto proc = core::Process::Start(cmd);
  if (!proc) {
    result = Fail(proc.error());
  } else {
    auto st = proc->Wait(ctx);
    if (!st)
      result = Fail(st.error());
    else if (auto e = exitError(*st))
      result = Fail(*e);
  }
  cancel();
  // The socket goes in every case: a master that is gone leaves a stale one.
  ::unlink(controlPath_.c_str());
  return result;
}

}  // namespace vorl::ssh
