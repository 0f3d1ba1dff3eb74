/*
 * Opens a log file for one run and appends time-stamped lines to it. Both factories go through
 * newLogger, which makes the directory, opens the file and writes the header; Step, Output and
 * StepResult then build their text and pass it to Write, which hands one finished buffer to
 * writeAll. The descriptor decides whether the file is written: at -1, Write and Close return at
 * once.
 */
#include "remote/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "config/config.h"
#include "core/fs.h"
#include "core/time.h"

namespace vorl::remote {
namespace {

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the caller's struct, so threads logging at the same time share no
  // static buffer.
  localtime_r(&now, &tm);
  return tm;
}

// The whole buffer to `fd`; a short write (full disk, signal) continues
// with the rest, which is the only case in which another writer's line
// could land inside this one.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again; another error drops
      // the rest silently.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

core::Result<Logger> newLogger(const std::string& host, bool verbose, const char* prefix, const char* title) {
  auto dir = VORL_TRY(ServerLogDir(host));
  if (auto st = core::MkdirAll(dir, 0700); !st)
    return core::Fail(core::Wrap(fmt::format("creating log directory {}", dir), st.error()));
  const std::tm tm = localNow();
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  const std::string path =
      core::JoinPath({dir, fmt::format("{}-{:04}-{:02}-{:02}T{:02}{:02}{:02}.log", prefix, tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)});
  // O_APPEND moves each write to the current end of the file, O_NOFOLLOW refuses a symbolic link
  // as the last path component, and O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return core::Fail(
        core::Wrap(fmt::format("creating log file {}", path), core::OsErr("open", path, errno)));
  Logger log(fd, path, verbose);
  log.Write(title);
  log.Write("Host: " + host);
  log.Write("Started: " + core::FormatRFC3339(core::Time::Now()));
  log.Write("");
  return log;
}

}  // namespace

core::Result<std::string> ServerLogDir(const std::string& host) {
  auto base = VORL_TRY(config::LogDir());
  return core::JoinPath({base, "servers", host});
}

Logger::Logger(int fd, std::string path, bool verbose) : fd_(fd), path_(std::move(path)), verbose_(verbose) {}

// The source is left with -1, so its destructor neither writes a trailer nor closes the descriptor
// that now belongs here.
Logger::Logger(Logger&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      verbose_(other.verbose_),
      echoFd_(other.echoFd_) {}

Logger& Logger::operator=(Logger&& other) noexcept {
  if (this != &other) {
    // Finishes the log held so far, whose descriptor would otherwise leak; the self-assignment
    // test above keeps this from closing the file being kept.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    verbose_ = other.verbose_;
    echoFd_ = other.echoFd_;
  }
  return *this;
}

Logger::~Logger() { Close(); }

void Logger::Write(std::string_view text) const {
  if (fd_ < 0) return;
  const std::tm tm = localNow();
  std::string line = fmt::format("{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.reserve(line.size() + text.size() + 1);
  line += text;
  line += '\n';
  writeAll(fd_, line);
}

void Logger::Step(std::string_view title) const { Write(fmt::format("[STEP] {}", title)); }

void Logger::Output(std::string_view line) const {
  Write(fmt::format("  {}", line));
  // The echo carries no time stamp and does not depend on the log file: a verbose logger without
  // one still echoes.
  if (verbose_) writeAll(echoFd_, fmt::format("  {}\n", line));
}

void Logger::StepResult(const remote::StepResult& r) const {
  // A step with AllowFailure counts as succeeded, so even exit code 1 is logged as [DONE], without
  // its code or stderr.
  if (r.Succeeded()) {
    Write(fmt::format("[DONE] {} ({})", r.Name, FormatDuration(r.Duration)));
    return;
  }
  Write(fmt::format("[FAIL] {} ({}) exit={}", r.Name, FormatDuration(r.Duration), r.ExitCode));
  // Goes out as one Write, so only the first line of a multi-line stderr gets a time stamp.
  if (!r.Stderr.empty()) Write("[STDERR] " + r.Stderr);
  if (r.Err) Write("[ERROR] " + r.Err->message());
}

void Logger::Close() {
  if (fd_ < 0) return;
  // The trailer needs fd_ still open; resetting it afterwards makes a second Close, or the
  // destructor, do nothing.
  Write("");
  Write("Finished: " + core::FormatRFC3339(core::Time::Now()));
  ::close(fd_);
  fd_ = -1;
}

core::Result<Logger> NewInstallLogger(const std::string& host, bool verbose) {
  return newLogger(host, verbose, "install", "=== Vorl Server Install Log ===");
}

core::Result<Logger> NewUpdateLogger(const std::string& host, bool verbose) {
  return newLogger(host, verbose, "update", "=== Vorl Server Update Log ===");
}

}  // namespace vorl::remote
