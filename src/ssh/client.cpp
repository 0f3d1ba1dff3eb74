#include "ssh/client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/gofmt.h"
#include "core/random.h"
#include "core/strings.h"
#include "ssh/file_commands.h"
#include "ssh/quote.h"

namespace vorl::ssh {

namespace {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

// A pipe whose read end becomes readable once `ctx` ends and stays so;
// blocking loops poll it beside their own descriptor. Also made for a
// context that never ends, so the loops need no second path.
struct Wake {
  core::UniqueFd read, write;
  core::Context::Registration reg;  // declared last: unregisters before the pipe closes

  static Result<Wake> On(const core::Context& ctx) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(core::OsErr("pipe", "", errno));
    Wake w;
    w.read.reset(fds[0]);
    w.write.reset(fds[1]);
    w.reg = ctx.OnDone([fd = fds[1]] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });
    return w;
  }
};

// Waits until `fd` is ready for `events`; false when `wakeFd` fired first or
// polling failed.
bool waitReady(int fd, short events, int wakeFd) {
  while (true) {
    struct pollfd pfds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (pfds[1].revents) return false;
    if (pfds[0].revents) return true;
  }
}

// Copies `in` into `fd` until the stream ends, the reader goes away or
// `wakeFd` fires, then closes `fd` so the remote command sees end of input.
// SIGPIPE is blocked on this thread while writing, and one raised here is
// consumed, so a command that stops reading early never kills our process.
void copyStreamToFd(std::istream& in, core::UniqueFd fd, int wakeFd) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(64 * 1024);
  bool open = true;
  while (open && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    size_t off = 0;
    while (open && off < n) {
      ssize_t w = ::write(fd.get(), buf.data() + off, n - off);
      if (w >= 0) {
        off += static_cast<size_t>(w);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        open = waitReady(fd.get(), POLLOUT, wakeFd);
      } else if (errno != EINTR) {
        open = false;  // EPIPE: the command stopped reading; not an error
      }
    }
  }
  fd.reset();

  if (!wasPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero {};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Collects everything from `fd` until its end or until `wakeFd` fires.
std::string readAll(int fd, int wakeFd) {
  std::string out;
  char buf[16 * 1024];
  while (waitReady(fd, POLLIN, wakeFd)) {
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
      knownHosts_(std::move(knownHosts)),
      stoppers_(std::make_shared<stoppers>()) {}

Result<Client> Client::Connect(const std::string& host, int port, const std::string& user, bool forwardAgent,
                               bool interactive, bool identitiesOnly) {
  VORL_CHECK(ValidateDestinationPart("user", user));
  VORL_CHECK(ValidateDestinationPart("host", host));

  auto sshPath = VORL_TRY_CTX(core::LookPath("ssh"), "ssh binary not found in PATH");
  auto knownHosts = VORL_TRY_CTX(KnownHostsPath(), "preparing SSH known_hosts file");
  auto controlPath = VORL_TRY_CTX(NewControlPath(), "generating control path");

  const ConnectOptions opts{forwardAgent, interactive, identitiesOnly};
  // Runs the master in the foreground until OpenSSH has authenticated and
  // forked it into the background; returns the failure note, if any.
  auto startMaster = [&](int p) -> std::optional<Error> {
    core::Command cmd;
    cmd.argv = {sshPath};
    auto args = MasterArgs(controlPath, knownHosts, p, user, host, opts);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.err = core::Stdio::Pipe();
    auto res = core::Run(core::Context::Background(), cmd);
    if (!res) return res.error();
    if (res->status.Success()) return std::nullopt;
    std::string msg(core::TrimSpace(res->err));
    if (msg.empty()) return Error(res->status.String());
    return Error(msg);
  };

  auto connected = [&](int p) {
    Client c(sshPath, host, p, user, controlPath, knownHosts);
    c.forwardAgent_ = forwardAgent;
    return c;
  };
  if (port == 0) {
    if (auto err = startMaster(0)) return Fail(core::Wrap(fmt::format("connecting to {}", host), *err));
    return connected(-1);
  }

  const std::vector<int> ports = {port > 0 ? port : 22};
  std::vector<std::string> notes;
  for (int p : ports) {
    auto err = startMaster(p);
    if (!err) return connected(p);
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
  // The master forwards the agent only to sessions whose own `ssh` asks for it.
  std::vector<std::string> all;
  if (forwardAgent_) all.push_back("-A");
  all.insert(all.end(), extra.begin(), extra.end());
  auto args = Args(all);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.argv.push_back(remote);
  return cmd;
}

namespace {

// Finds the processes whose environment holds the tag and the shell that
// leads their session (the one sshd started, which would go on with the
// command's next part), then all their descendants (sudo resets the
// environment of what it runs), and ends them: TERM first, KILL for what is
// left a moment later.
std::string stopScript(const std::string& tag) {
  return "t=VORL_RUN=" + tag +
         "\n"
         "pids=''\n"
         "for e in $(grep -lzx \"$t\" /proc/[0-9]*/environ 2>/dev/null); do\n"
         "  p=${e#/proc/}; p=${p%/environ}\n"
         "  { read -r line < /proc/$p/stat; } 2>/dev/null || continue\n"
         "  set -- ${line##*) }; pids=\"$pids $p $4\"\n"
         "done\n"
         "[ -n \"$pids\" ] || exit 0\n"
         "all=$pids; new=$pids\n"
         "while [ -n \"$new\" ]; do\n"
         "  next=''\n"
         "  for s in /proc/[0-9]*/stat; do\n"
         "    { read -r line < \"$s\"; } 2>/dev/null || continue\n"
         "    set -- ${line##*) }; p=${s#/proc/}; p=${p%/stat}\n"
         "    for q in $new; do [ \"$2\" = \"$q\" ] && next=\"$next $p\"; done\n"
         "  done\n"
         "  all=\"$all $next\"; new=$next\n"
         "done\n"
         "kill -TERM $all 2>/dev/null\n"
         "( sleep 1; kill -KILL $all ) </dev/null >/dev/null 2>&1 &\n"
         "exit 0\n";
}

}  // namespace

Client::remoteRun::remoteRun(const Client& c, const core::Context& ctx, const std::string& remote)
    : c_(c), ctx_(ctx), text_(remote) {
  if (!ctx.CanEnd()) return;
  auto tag = core::RandomHex(8);
  if (!tag) return;
  tag_ = *tag;
  text_ = "VORL_RUN=" + tag_ + "; export VORL_RUN; " + remote;
}

core::Command Client::remoteRun::command(const std::vector<std::string>& extra) const {
  core::Command cmd = c_.command(extra, text_);
  cmd.new_process_group = !tag_.empty();
  return cmd;
}

Client::remoteRun::~remoteRun() {
  if (!tag_.empty() && ctx_.Done()) c_.stopTagged(tag_);
}

struct Client::stoppers {
  std::mutex mu;
  std::vector<std::thread> running;
  void joinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard l(mu);
      all.swap(running);
    }
    for (auto& t : all) t.join();
  }
  ~stoppers() { joinAll(); }
};

void Client::stopTagged(const std::string& tag) const {
  const std::string script = ShellQuote(stopScript(tag));
  // Root's view when it can be had without a question: the processes sudo
  // started belong to root.
  const std::string remote =
      "if sudo -n true 2>/dev/null; then sudo -n sh -c " + script + "; else sh -c " + script + "; fi";
  core::Command cmd = command({}, remote);
  cmd.in = core::Stdio::Null();
  cmd.out = core::Stdio::Null();
  cmd.err = core::Stdio::Null();
  std::thread t([cmd = std::move(cmd)] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(15));
    (void)core::Run(ctx, cmd);
    cancel();
  });
  if (!stoppers_) {
    t.join();
    return;
  }
  std::lock_guard l(stoppers_->mu);
  stoppers_->running.push_back(std::move(t));
}

const core::Error& ErrMasterGone() {
  static const Error e = Error::Sentinel("the SSH master is gone");
  return e;
}

bool Client::MasterAlive() const {
  sockaddr_un addr{};
  // A path OpenSSH could not have bound either; let `ssh` report it.
  if (controlPath_.size() >= sizeof(addr.sun_path)) return true;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, controlPath_.c_str(), controlPath_.size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return true;
  // Only a refusal (or no socket at all) proves the master gone.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno == EINTR;
  // A connection alone is not proof: a dying master may still hold its
  // listening socket for a moment after it dropped its clients. A live one
  // greets every new client at once; silence for a long while is taken as
  // a busy master, not a lost one.
  struct pollfd pfd = {fd.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&pfd, 1, 2000)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return true;
  char hello[16];
  ssize_t n;
  while ((n = ::recv(fd.get(), hello, sizeof hello, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

Error Client::masterGone() const {
  return core::Wrap(fmt::format("connection to {} closed", host_), ErrMasterGone());
}

Result<CommandOutput> Client::doRun(const core::Context& ctx, const std::string& remote) const {
  return collect(ctx, remote, std::nullopt);
}

Result<CommandOutput> Client::doRunWithStdin(const core::Context& ctx, const std::string& remote,
                                             std::string_view input) const {
  return collect(ctx, remote, std::string(input));
}

Result<CommandOutput> Client::collect(const core::Context& ctx, const std::string& remote,
                                      std::optional<std::string> input) const {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!MasterAlive()) return Fail(core::Wrap("running command", masterGone()));
  const remoteRun run(*this, ctx, remote);
  auto res = core::Run(ctx, run.command({}), std::move(input));
  if (!res) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(core::Wrap("running command", res.error()));
  }
  if (res->status.code == 255 && !MasterAlive()) return Fail(core::Wrap("running command", masterGone()));
  return CommandOutput{std::move(res->out), std::move(res->err), res->status.code};
}

Result<int> Client::doRunStream(const core::Context& ctx, const std::string& remote, const LineFunc& onStdout,
                                const LineFunc& onStderr) const {
  return stream(ctx, remote, nullptr, onStdout, onStderr);
}

Result<int> Client::doRunStreamWithStdin(const core::Context& ctx, const std::string& remote,
                                         std::istream& input, const LineFunc& onStdout,
                                         const LineFunc& onStderr) const {
  return stream(ctx, remote, &input, onStdout, onStderr);
}

// The master, not only our `ssh`, holds the other ends of the pipes (OpenSSH
// passes them on), so killing `ssh` does not end the streams at once: every
// loop also polls a wake pipe that fires when the context ends.
Result<int> Client::stream(const core::Context& ctx, const std::string& remote, std::istream* input,
                           const LineFunc& onStdout, const LineFunc& onStderr) const {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!MasterAlive()) return Fail(core::Wrap("running command", masterGone()));
  auto wake = VORL_TRY_CTX(Wake::On(ctx), "starting command");
  const remoteRun run(*this, ctx, remote);
  core::Command cmd = run.command({});
  if (input) cmd.in = core::Stdio::Pipe();
  cmd.out = core::Stdio::Pipe();
  cmd.err = core::Stdio::Pipe();
  auto proc = VORL_TRY_CTX(core::Process::Start(cmd), "starting command");

  core::UniqueFd out = std::move(proc.Stdout());
  core::UniqueFd err = std::move(proc.Stderr());
  const int wakeFd = wake.read.get();
  std::jthread writer;
  if (input)
    writer = std::jthread([input, fd = std::move(proc.Stdin()), wakeFd]() mutable {
      copyStreamToFd(*input, std::move(fd), wakeFd);
    });
  {
    // One reader per stream, each on its own thread, so neither stream can
    // fill its pipe and stall the other.
    std::jthread errReader([&] { ReadLines(err.get(), onStderr, wakeFd); });
    std::jthread outReader([&] { ReadLines(out.get(), onStdout, wakeFd); });
  }
  auto st = proc.Wait(ctx);
  if (!st) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(core::Wrap("waiting for command", st.error()));
  }
  if (st->code == 255 && !MasterAlive()) return Fail(core::Wrap("running command", masterGone()));
  return st->code;
}

Result<int> Client::doRunStreamPty(const core::Context& ctx, const std::string& remote,
                                   const LineFunc& onLine) const {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!MasterAlive()) return Fail(core::Wrap("running command", masterGone()));
  auto wake = VORL_TRY_CTX(Wake::On(ctx), "starting command");
  const remoteRun run(*this, ctx, remote);
  core::Command cmd = run.command({"-tt"});
  cmd.out = core::Stdio::Pipe();
  cmd.err = core::Stdio::Null();
  auto proc = VORL_TRY_CTX(core::Process::Start(cmd), "starting command");
  core::UniqueFd out = std::move(proc.Stdout());
  ReadLines(out.get(), onLine, wake.read.get());
  auto st = proc.Wait(ctx);
  if (!st) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(core::Wrap("waiting for command", st.error()));
  }
  if (st->code == 255 && !MasterAlive()) return Fail(core::Wrap("running command", masterGone()));
  return st->code;
}

// ---- Files --------------------------------------------------------------------

Status Client::doUploadReader(const core::Context& ctx, const std::string& remotePath,
                              std::istream& input) const {
  auto fail = [&](const Error& cause, const std::string& stderrText) {
    return Fail(core::Errorf(cause, "uploading to {}: {}: {}", remotePath, cause.message(), stderrText));
  };
  if (ctx.Done()) return Fail(ctx.Err());
  if (!MasterAlive()) return Fail(core::Wrap(fmt::format("uploading to {}", remotePath), masterGone()));
  auto wake = Wake::On(ctx);
  if (!wake) return fail(wake.error(), "");
  const remoteRun run(*this, ctx, UploadCommand(remotePath));
  core::Command cmd = run.command({});
  cmd.in = core::Stdio::Pipe();
  cmd.err = core::Stdio::Pipe();
  auto proc = core::Process::Start(cmd);
  if (!proc) return fail(proc.error(), "");
  core::UniqueFd err = std::move(proc->Stderr());
  const int wakeFd = wake->read.get();
  std::string stderrText;
  {
    std::jthread writer([&input, fd = std::move(proc->Stdin()), wakeFd]() mutable {
      copyStreamToFd(input, std::move(fd), wakeFd);
    });
    stderrText = readAll(err.get(), wakeFd);
  }
  auto st = proc->Wait(ctx);
  if (!st) {
    if (ctx.Done()) return Fail(ctx.Err());
    return fail(st.error(), stderrText);
  }
  if (st->code == 255 && !MasterAlive())
    return Fail(core::Wrap(fmt::format("uploading to {}", remotePath), masterGone()));
  if (auto e = exitError(*st)) return fail(*e, stderrText);
  return core::Ok();
}

Status Client::doWriteFile(const core::Context& ctx, const std::string& remotePath, std::string_view content,
                           mode_t mode) const {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!MasterAlive()) return Fail(core::Wrap(fmt::format("writing file {}", remotePath), masterGone()));
  const remoteRun run(*this, ctx, WriteFileCommand(remotePath, content.size(), mode));
  auto res = core::Run(ctx, run.command({}), std::string(content));
  if (!res) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(core::Errorf(res.error(), "writing file {}: {}: {}", remotePath, res.error().message(), ""));
  }
  if (res->status.code == 255 && !MasterAlive())
    return Fail(core::Wrap(fmt::format("writing file {}", remotePath), masterGone()));
  if (auto e = exitError(res->status))
    return Fail(core::Errorf(*e, "writing file {}: {}: {}", remotePath, e->message(), res->err));
  return core::Ok();
}

Result<std::string> Client::doReadFile(const core::Context& ctx, const std::string& remotePath) const {
  auto res = collect(ctx, ReadFileCommand(remotePath), std::nullopt);
  if (!res) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(core::Errorf(res.error(), "reading file {}: {}", remotePath, res.error().message()));
  }
  if (res->ExitCode != 0)
    return Fail(core::NewError("reading file {}: exit code {}: {}", remotePath, res->ExitCode, res->Stderr));
  return std::move(res->Stdout);
}

BoundCommand Client::CommandContext(const core::Context& ctx, const std::string& remote) const {
  return BoundCommand{command({}, remote), ctx};
}

// ---- Close ----------------------------------------------------------------------

Status Client::Close(std::chrono::milliseconds limit) const {
  if (stoppers_) stoppers_->joinAll();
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
