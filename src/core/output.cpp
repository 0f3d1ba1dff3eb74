#include "core/output.h"

#include <cerrno>
#include <unistd.h>

namespace vorl::core {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Output::Output(int outFd, int errFd)
    : outFd_(outFd), errFd_(errFd), outTTY_(::isatty(outFd) == 1), errTTY_(::isatty(errFd) == 1) {
  out_ = [fd = outFd](std::string_view s) { WriteAll(fd, s); };
  err_ = [fd = errFd](std::string_view s) { WriteAll(fd, s); };
}

Output::Output(Sink out, Sink err, bool outIsTerminal, bool errIsTerminal)
    : out_(std::move(out)), err_(std::move(err)), outTTY_(outIsTerminal), errTTY_(errIsTerminal) {}

Output& Output::Std() {
  static Output std(1, 2);
  return std;
}

void Output::Print(std::string_view s) {
  std::lock_guard lock(mu_);
  out_(s);
}

void Output::Error(std::string_view s) {
  std::lock_guard lock(mu_);
  err_(s);
}

}  // namespace vorl::core
