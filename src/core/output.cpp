/*
 * Sends text to descriptors or to caller-supplied sinks through one pair of functions chosen at
 * construction. Terminal properties are fixed at that point too, while the width of a real
 * terminal is queried on each call. One mutex serialises both streams, so concurrent messages do
 * not interleave.
 */
#include "core/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorl::core {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal before any byte was written is no failure; s is unchanged, so the same write is
      // repeated.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool TermIsDumb() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

}  // namespace

Output::Output(int inFd, int outFd, int errFd)
    : inFd_(inFd),
      outFd_(outFd),
      errFd_(errFd),
      inTTY_(IsTerminal(inFd)),
      outTTY_(IsTerminal(outFd)),
      errTTY_(IsTerminal(errFd)),
      dumb_(TermIsDumb()) {
  out_ = [fd = outFd](std::string_view s) { WriteAll(fd, s); };
  err_ = [fd = errFd](std::string_view s) { WriteAll(fd, s); };
}

Output::Output(Sink out, Sink err, bool outIsTerminal, bool errIsTerminal)
    : out_(std::move(out)), err_(std::move(err)), outTTY_(outIsTerminal), errTTY_(errIsTerminal) {}

Output::Output(Sink out, Sink err, const Streams& streams)
    : out_(std::move(out)),
      err_(std::move(err)),
      inFd_(streams.inFd),
      inTTY_(streams.inIsTerminal),
      outTTY_(streams.outIsTerminal),
      errTTY_(streams.errIsTerminal),
      dumb_(streams.dumb),
      fixedWidth_(streams.outWidth) {}

Output& Output::Std() {
  static Output std(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return std;
}

int Output::OutWidth() const {
  // A capturing Output has no descriptor to query, so it reports the width it was given, and only
  // when it poses as a terminal.
  if (outFd_ < 0) return outTTY_ ? fixedWidth_ : 0;
  if (!outTTY_) return 0;
  struct winsize ws {};
  if (::ioctl(outFd_, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

void Output::Print(std::string_view s) {
  // Held while the sink runs, so a sink must not print to the same Output: the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  out_(s);
}

void Output::Error(std::string_view s) {
  std::lock_guard lock(mu_);
  err_(s);
}

}  // namespace vorl::core
