/*
 * Starts child processes, signals and waits for them, and captures their output under a Context.
 * Start resolves the program, prepares environment and streams, and returns a Process whose State
 * is shared with the cancellation callback. Waiting first observes the exit without reaping, then
 * marks the State as reaped under its mutex, and only then collects the status, so a signal cannot
 * reach a recycled pid. Run waits on a second thread while the calling thread moves data through
 * the pipes, and CommandOutput turns an unsuccessful status into an error.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/gofmt.h"
#include "core/strings.h"

extern char** environ;

namespace vorl::core {

namespace {

// errno text in Go's style: lower-case first letter ("no such file or directory").
std::string ErrnoString(int err) {
  std::string s = std::strerror(err);
  // A text that starts with two capitals is left alone, so an acronym keeps its form.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Go's names for signals in exit texts.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    default:
      return "signal " + std::to_string(sig);
  }
}

ExitStatus FromWaitStatus(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    s.signal = WTERMSIG(ws);
    s.core_dumped = WCOREDUMP(ws);
  }
  return s;
}

bool IsExecutable(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  // Directories usually carry the execute bit and would pass the access check, so they are
  // excluded first. AT_EACCESS tests the effective ids, not the real ones.
  if (S_ISDIR(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Failure gives -1, on which Wait falls back to polling the child's state.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(code);
}

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("executable file not found in $PATH");
  return e;
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  std::string context = "exec: " + Quote(name);
  // A name with a slash is taken as a path and never searched for in PATH.
  if (n.find('/') != std::string::npos) {
    int err = 0;
    if (IsExecutable(n, &err)) return n;
    if (err == EACCES) return Fail(Wrap(context, Error(ErrnoString(err))));
    return Fail(Wrap(context, Error("stat " + n + ": " + ErrnoString(err))));
  }
  if (!n.empty()) {
    const char* path = ::getenv("PATH");
    for (const auto& dir : Split(path ? path : "", ":")) {
      // Relative entries (and the empty entry, meaning ".") would run
      // whatever lies in the current directory; they are not searched.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + n;
      int err = 0;
      if (IsExecutable(candidate, &err)) return candidate;
    }
  }
  // Errors from single candidates are dropped, so a file that exists but is not executable also
  // ends up as not found.
  return Fail(Wrap(context, ErrNotFound()));
}

// Held by shared pointer, so a cancellation callback with its own copy does not depend on the
// Process object staying in place.
struct Process::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;  // once true the pid may belong to someone else
  bool group = false;   // the child leads its own process group
  int cancel_signal = SIGKILL;
  std::chrono::milliseconds kill_grace{2000};

  // Signals the child (or its group) unless it has been reaped.
  bool Kill(int sig, bool to_group) {
    // The lock covers both the check and the kill, so Wait cannot mark the child as reaped between
    // them. A negative pid addresses the group whose leader is the child.
    std::lock_guard l(mu);
    if (reaped) return false;
    ::kill(to_group && group ? -pid : pid, sig);
    return true;
  }
};

Result<Process> Process::Start(const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: no command");
  std::string path = VORL_TRY(LookPath(cmd.argv[0]));

  // Environment: ours or the given one, then overrides, then removals.
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  // Removes every entry for exactly this key: the '=' must follow directly, so dropping PATH keeps
  // PATH_INFO.
  auto drop = [&](std::string_view key) {
    std::erase_if(env, [&](const std::string& kv) {
      return kv.size() > key.size() && kv[key.size()] == '=' && kv.starts_with(key);
    });
  };
  // Overrides come before removals, so a key named in both ends up unset.
  for (const auto& [k, v] : cmd.set_env) {
    drop(k);
    env.push_back(k + "=" + v);
  }
  for (const auto& k : cmd.unset_env) drop(k);
  // These pointers refer into env, so they are taken only after its last change; growing the
  // vector could move the strings.
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args = cmd.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Process p;
  // The parent needs these ends only until the spawn. If it kept the write end of stdout open, its
  // own reads would never reach end of file.
  UniqueFd childEnds[3];
  const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  UniqueFd* parentEnds[3] = {&p.stdin_, &p.stdout_, &p.stderr_};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::Pipe: {
        int fds[2];
        // Both ends close on exec; the duplicate made at 0, 1 or 2 does not inherit that flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(NewError("pipe: {}", ErrnoString(errno)));
        // fds[0] is the read end: the child reads stdin, we read stdout/stderr.
        childEnds[i].reset(i == 0 ? fds[0] : fds[1]);
        parentEnds[i]->reset(i == 0 ? fds[1] : fds[0]);
        posix_spawn_file_actions_adddup2(&fa, childEnds[i].get(), i);
        break;
      }
      case Stdio::Kind::Fd:
        if (s.fd < 0) return Fail(NewError("exec: invalid descriptor for stream {}", i));
        posix_spawn_file_actions_adddup2(&fa, s.fd, i);
        break;
      case Stdio::Kind::Stdout:
        if (i != 2) return Fail("exec: only stderr can follow stdout");
        // File actions run in the order added, so descriptor 1 already points to its final target
        // when it is copied to 2.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        break;
    }
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // Nothing but 0, 1 and 2 reaches the child, even descriptors that other
  // code opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with no blocked signals and default handling. Otherwise it would inherit this
  // thread's mask and any ignored signals.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A new session also makes the child a group leader, so the separate group request is not needed
  // with it.
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) {
    // posix_spawn returns one error code for the whole setup, so the directory is probed
    // afterwards to tell a failed chdir from a failed exec.
    if (!cmd.dir.empty() && ::access(cmd.dir.c_str(), X_OK) != 0)
      return Fail(NewError("chdir {}: {}", cmd.dir, ErrnoString(errno)));
    return Fail(NewError("fork/exec {}: {}", path, ErrnoString(rc)));
  }
  p.state_ = std::make_shared<State>();
  p.state_->pid = pid;
  p.state_->group = cmd.new_process_group || cmd.new_session;
  p.state_->cancel_signal = cmd.cancel_signal;
  p.state_->kill_grace = cmd.kill_grace;
  return p;
}

Process::~Process() {
  if (!state_) return;
  std::lock_guard l(state_->mu);
  // Collects a child that has already exited so it does not stay a zombie. A running child is
  // neither waited for nor killed.
  if (!state_->reaped && ::waitpid(state_->pid, nullptr, WNOHANG) == state_->pid) state_->reaped = true;
}

pid_t Process::Pid() const { return state_ ? state_->pid : -1; }

Status Process::Signal(int sig) const {
  // Passing false addresses the child alone, even when it leads a group.
  if (!state_ || !state_->Kill(sig, false)) return Fail("os: process already finished");
  return Ok();
}

namespace {

// Callers have already seen the exit and set reaped, so waitpid normally returns at once.
Result<ExitStatus> Reap(Process::State& s) {
  int ws = 0;
  for (;;) {
    pid_t r = ::waitpid(s.pid, &ws, 0);
    if (r == s.pid) break;
    if (r < 0 && errno == EINTR) continue;
    int e = errno;
    std::lock_guard l(s.mu);
    s.reaped = true;
    return Fail(NewError("wait: {}", ErrnoString(e)));
  }
  return FromWaitStatus(ws);
}

// Blocks until the child has exited, leaving it unreaped (a zombie keeps its
// pid reserved, so signalling it cannot hit a stranger).
void WaitExitedNoReap(pid_t pid) {
  siginfo_t info{};
  // Only an interruption repeats the call. Another failure ends the loop, and waitpid in Reap then
  // reports it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<ExitStatus> Process::Wait() {
  if (!state_) return Fail("wait: no process");
  {
    std::lock_guard l(state_->mu);
    if (state_->reaped) return Fail("wait: process already waited for");
  }
  // Waits without the lock, so other threads can still signal the child meanwhile.
  WaitExitedNoReap(state_->pid);
  {
    // Must precede Reap: waitpid frees the pid, and until this flag is set Kill would still use
    // it.
    std::lock_guard l(state_->mu);
    state_->reaped = true;
  }
  return Reap(*state_);
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (!state_) return Fail("wait: no process");
  {
    std::lock_guard l(state_->mu);
    if (state_->reaped) return Fail("wait: process already waited for");
  }
  auto s = state_;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.OnDone([s, signalled, wfd = wake.get()] {
    // Set only if the child was still unreaped, so a cancellation that arrives later leaves the
    // real status in place.
    if (s->Kill(s->cancel_signal, true)) *signalled = true;
    uint64_t one = 1;
    if (wfd >= 0) [[maybe_unused]]
      auto n = ::write(wfd, &one, sizeof one);
  });

  using Clock = std::chrono::steady_clock;
  UniqueFd pidfd(PidfdOpen(s->pid));
  std::optional<Clock::time_point> killAt;  // when SIGKILL follows a gentler signal
  bool killed = false;
  for (;;) {
    // The deadline is set once, when the signal is first noticed. With SIGKILL as the cancel
    // signal there is nothing stronger to follow.
    if (*signalled && !killAt && s->cancel_signal != SIGKILL) killAt = Clock::now() + s->kill_grace;
    int timeout = -1;
    if (killAt && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now()).count();
      if (left <= 0) {
        s->Kill(SIGKILL, true);
        killed = true;
      } else {
        // The cast truncates, so 1999.6 ms left counts as 1999; adding 1 keeps poll from waking
        // just before the deadline.
        timeout = static_cast<int>(left) + 1;
      }
    }
    // A pidfd becomes readable when its process exits, so one poll covers the exit, the
    // cancellation and the grace period.
    if (pidfd && wake) {
      struct pollfd pfds[2] = {{pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int r = ::poll(pfds, 2, timeout);
      if (r > 0 && pfds[0].revents) break;
      if (r > 0 && pfds[1].revents) {
        uint64_t v;
        // Resets the eventfd counter; left unread, it would make each following poll return at
        // once.
        [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
      }
      // Without the pidfd, later passes use the polling branch below.
      if (r < 0 && errno != EINTR) pidfd.reset();
    } else {
      // No pidfd (old kernel or sandbox): poll the child's state.
      siginfo_t info{};
      // With WNOHANG, waitid also returns 0 when nothing has exited. The pid then stays zero from
      // the fresh initialisation, which tells the cases apart.
      if (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
          info.si_pid == s->pid)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  {
    std::lock_guard l(s->mu);
    s->reaped = true;
  }
  reg.Reset();
  auto status = Reap(*s);
  // The cancellation decides, not the exit status: a child that catches the signal and exits with
  // 0 still yields the context's error.
  if (*signalled) return Fail(ctx.Err());
  return status;
}

namespace {

// SIGPIPE blocked on this thread while we write to a child's stdin, so a
// child that exits early gives EPIPE instead of killing us. Signals our
// writes raised are consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending beforehand is not ours, so the destructor must leave it for its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      // A zero timeout makes sigtimedwait take what is pending without blocking.
      struct timespec zero {};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; false on EOF or error.
bool ReadSome(UniqueFd& fd, std::string& into) {
  // Needs a non-blocking descriptor. With 70000 bytes waiting, the first read fills the buffer and
  // the second returns 4464, which counts as drained. End of file closes the descriptor, which
  // takes it out of Run's loop.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

Result<RunResult> Run(const Context& ctx, Command cmd, std::optional<std::string> input) {
  if (input) cmd.in = Stdio::Pipe();
  cmd.out = Stdio::Pipe();
  // When stderr follows stdout it stays merged, so both arrive in res.out and res.err remains
  // empty.
  if (cmd.err.kind != Stdio::Kind::Stdout) cmd.err = Stdio::Pipe();
  if (ctx.Done()) return Fail(ctx.Err());
  auto proc = VORL_TRY(Process::Start(cmd));

  // Wakes the I/O loop when the context ends, even if a grandchild keeps
  // our pipes open after the child has been killed.
  int wakeFds[2];
  if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The child is already running here, so it is killed and reaped before the error is returned.
    proc.Signal(SIGKILL);
    (void)proc.Wait();
    return Fail(NewError("pipe: {}", ErrnoString(errno)));
  }
  UniqueFd wakeRead(wakeFds[0]), wakeWrite(wakeFds[1]);
  auto reg = ctx.OnDone([fd = wakeWrite.get()] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });

  std::optional<Result<ExitStatus>> waited;
  // Waiting and reading must overlap: a child that fills a pipe blocks until someone reads, and so
  // would never exit. The result is read only after join.
  std::thread waiter([&] { waited = proc.Wait(ctx); });

  RunResult res;
  {
    SigpipeGuard guard;
    UniqueFd& in = proc.Stdin();
    UniqueFd& out = proc.Stdout();
    UniqueFd& err = proc.Stderr();
    size_t written = 0;
    // With non-blocking ends, a full stdin pipe cannot hold up the reading of stdout and stderr.
    if (in) SetNonBlocking(in.get());
    if (out) SetNonBlocking(out.get());
    if (err) SetNonBlocking(err.get());
    // Closing at once gives the child end of file; there is nothing to write.
    if (in && input->empty()) in.reset();
    bool cancelled = false;
    while ((in || out || err) && !cancelled) {
      struct pollfd pfds[4];
      int n = 0;
      int inIdx = -1, outIdx = -1, errIdx = -1;
      if (in) pfds[inIdx = n++] = {in.get(), POLLOUT, 0};
      if (out) pfds[outIdx = n++] = {out.get(), POLLIN, 0};
      if (err) pfds[errIdx = n++] = {err.get(), POLLIN, 0};
      // Added last whatever streams remain open, so it is found at n - 1.
      pfds[n++] = {wakeRead.get(), POLLIN, 0};
      if (::poll(pfds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfds[n - 1].revents) cancelled = true;
      if (inIdx >= 0 && pfds[inIdx].revents) {
        ssize_t w = ::write(in.get(), input->data() + written, input->size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // EPIPE: the child stopped reading; like Go, that is not an error.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) in.reset();
      }
      if (outIdx >= 0 && pfds[outIdx].revents) ReadSome(out, res.out);
      if (errIdx >= 0 && pfds[errIdx].revents) ReadSome(err, res.err);
    }
    // Closed before the join, since a child that reads stdin to its end would otherwise keep the
    // waiter blocked.
    in.reset();
    waiter.join();
    // After a cancellation, take what is already buffered without waiting
    // for writers that may never close.
    if (out) ReadSome(out, res.out);
    if (err) ReadSome(err, res.err);
  }
  // A cancelled or failed wait discards the captured output.
  if (!*waited) return Fail(waited->error());
  res.status = **waited;
  return res;
}

Result<std::string> CommandOutput(const Context& ctx, Command cmd, std::optional<std::string> input) {
  auto r = VORL_TRY(Run(ctx, std::move(cmd), std::move(input)));
  // On failure the status and stderr travel inside the error, and stdout is dropped.
  if (!r.status.Success())
    return Fail(Error::Typed(r.status.String(), ExitError{r.status, std::move(r.err)}));
  return std::move(r.out);
}

}  // namespace vorl::core
