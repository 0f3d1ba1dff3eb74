/*
 * Cuts a byte stream into lines and hands each to a callback. ReadLines pumps a descriptor into a
 * LineSplitter, whose buffer carries an unfinished line from one Feed to the next; Finish delivers
 * what is left at the end of the stream. Once stopped, by an overlong line or by Finish, a
 * splitter delivers nothing more.
 */
#include "ssh/lines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vorl::ssh {

namespace {
std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

LineSplitter::LineSplitter(LineFunc onLine, size_t maxBuffer) : onLine_(std::move(onLine)), max_(maxBuffer) {
  pending_.reserve(kInitialLineBuffer < max_ ? kInitialLineBuffer : max_);
}

bool LineSplitter::Feed(std::string_view data) {
  if (stopped_) return false;
  pending_.append(data);
  size_t start = 0;
  while (true) {
    // Searching resumes at scanned_, so a long line arriving in many pieces is not rescanned from
    // its beginning each time.
    size_t nl = pending_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    // The line and its terminator must fit into the buffer.
    if (nl - start + 1 > max_) {
      stopped_ = true;
      pending_.clear();
      scanned_ = 0;
      return false;
    }
    onLine_(dropCR(std::string_view(pending_).substr(start, nl - start)));
    start = nl + 1;
    scanned_ = start;
  }
  // Delivered lines are erased once per call, not once per line, which saves moving the remainder
  // repeatedly.
  pending_.erase(0, start);
  scanned_ = pending_.size();
  // A partial line that already fills the buffer can never be completed.
  if (pending_.size() >= max_) {
    stopped_ = true;
    pending_.clear();
    scanned_ = 0;
    return false;
  }
  return true;
}

void LineSplitter::Finish() {
  if (stopped_) return;
  if (!pending_.empty()) onLine_(dropCR(pending_));
  pending_.clear();
  scanned_ = 0;
  stopped_ = true;
}

void ReadLines(int fd, const LineFunc& onLine, int wakeFd, size_t maxBuffer) {
  LineSplitter splitter(onLine, maxBuffer);
  std::vector<char> buf(kInitialLineBuffer);
  while (true) {
    if (wakeFd >= 0) {
      struct pollfd pfds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before `fd` is read, so the wake-up wins when both are ready.
      if (pfds[1].revents) return;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // read error: delivery ends silently
    }
    if (n == 0) break;
    splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));  // keeps draining when stopped
  }
  splitter.Finish();
}

}  // namespace vorl::ssh
