#include "tui/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

namespace vorl::tui {

std::pair<int, int> TerminalSize(int fd) {
  struct winsize ws {};
  if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
  return {0, 0};
}

namespace {

// State the signal handlers read. Written only while no session is active
// (handlers not installed) or before the handlers are installed.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct termios g_saved {};
int g_ttyFd = -1;                 // fd whose termios was changed; -1 when none
int g_outFd = -1;                 // fd the cursor was hidden on
std::atomic<int> g_sigWrite{-1};  // write end of the session's signal pipe
std::atomic<bool> g_active{false};
std::atomic<bool> g_needsRestore{false};
struct sigaction g_prev[sizeof kSignals / sizeof kSignals[0]];
struct sigaction g_prevWinch;
std::terminate_handler g_prevTerminate = nullptr;
bool g_installed = false;  // handlers above are ours and must be put back

constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

// Async-signal-safe: tcsetattr and write only.
void RestoreNow() {
  if (!g_needsRestore.exchange(false)) return;
  if (g_ttyFd >= 0) tcsetattr(g_ttyFd, TCSANOW, &g_saved);
  if (g_outFd >= 0) {
    ssize_t r = write(g_outFd, kShowCursor, sizeof kShowCursor - 1);
    (void)r;
  }
}

void Notify(char c) {
  int fd = g_sigWrite.load();
  if (fd >= 0) {
    int saved = errno;
    ssize_t r = write(fd, &c, 1);
    (void)r;
    errno = saved;
  }
}

void OnTerminate(int sig) {
  RestoreNow();
  size_t i = 0;
  for (; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig) break;
  // Give the signal to whoever had it before us; the default ends the
  // process once this handler returns and the signal is unblocked.
  if (i < std::size(kSignals)) sigaction(sig, &g_prev[i], nullptr);
  Notify('q');
  raise(sig);
}

void OnWinch(int) { Notify('w'); }

void OnStdTerminate() {
  RestoreNow();
  if (g_prevTerminate) g_prevTerminate();
  std::abort();
}

void WriteAllFd(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

core::Result<std::unique_ptr<TerminalSession>> TerminalSession::Start(int inFd, int outFd, bool raw) {
  if (g_active.exchange(true)) return core::Fail("another terminal program is already running");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_active = false;
    return core::Fail(core::NewError("creating signal pipe: {}", std::strerror(errno)));
  }
  std::unique_ptr<TerminalSession> s(new TerminalSession());
  s->sigRead_ = fds[0];
  g_sigWrite = fds[1];

  g_ttyFd = -1;
  if (raw) {
    struct termios t {};
    if (tcgetattr(inFd, &t) != 0) {
      int e = errno;
      s->Restore();
      return core::Fail(core::NewError("reading terminal mode: {}", std::strerror(e)));
    }
    g_saved = t;
    g_ttyFd = inFd;
    // Handlers first, then the mode change, so no window leaves it raw.
  }
  g_outFd = outFd;
  g_needsRestore = true;

  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &g_prev[i]);
  struct sigaction sw {};
  sw.sa_handler = OnWinch;
  sw.sa_flags = SA_RESTART;
  sigemptyset(&sw.sa_mask);
  sigaction(SIGWINCH, &sw, &g_prevWinch);
  g_prevTerminate = std::set_terminate(OnStdTerminate);
  g_installed = true;

  if (raw) {
    struct termios t = g_saved;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(inFd, TCSANOW, &t) != 0) {
      int e = errno;
      s->Restore();
      return core::Fail(core::NewError("setting terminal mode: {}", std::strerror(e)));
    }
  }
  if (outFd >= 0) WriteAllFd(outFd, kHideCursor, sizeof kHideCursor - 1);
  return s;
}

void TerminalSession::Restore() {
  if (restored_) return;
  restored_ = true;
  // Put the old handlers back before the terminal so that a signal arriving
  // in between still finds a handler that restores it.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kSignals) sigaddset(&block, sig);
  sigaddset(&block, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  if (g_installed) {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction cur {};
      sigaction(kSignals[i], nullptr, &cur);
      // A handler that already fired has put the previous one back itself.
      if (cur.sa_handler == OnTerminate) sigaction(kSignals[i], &g_prev[i], nullptr);
    }
    sigaction(SIGWINCH, &g_prevWinch, nullptr);
    std::set_terminate(g_prevTerminate);
    g_installed = false;
  }
  RestoreNow();
  int w = g_sigWrite.exchange(-1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (w >= 0) close(w);
  if (sigRead_ >= 0) close(sigRead_);
  sigRead_ = -1;
  g_ttyFd = -1;
  g_outFd = -1;
  g_active = false;
}

TerminalSession::~TerminalSession() { Restore(); }

}  // namespace vorl::tui
