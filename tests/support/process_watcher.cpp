/*
 * Scans /proc in a loop on its own thread and keeps each needle found in a command line or
 * environment. Sightings go into a set under mu_, so a process seen in many passes is stored once
 * while its text stays the same. Stop lets the current pass finish and then joins; it can be
 * called again.
 */
#include "support/process_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vorl::test {

namespace {

// The whole file, or what could be read of it: a process may end between
// open(2) and read(2), which then fails with ESRCH; that process is simply
// gone, not an error.
std::string readProc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

ProcessWatcher::ProcessWatcher(std::vector<std::string> needles) : ProcessWatcher(std::move(needles), {}) {}

ProcessWatcher::ProcessWatcher(std::vector<std::string> needles, Options options)
    : needles_(std::move(needles)), options_(std::move(options)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      scan();
      ++scans_;
    }
  });
}

ProcessWatcher::~ProcessWatcher() { Stop(); }

void ProcessWatcher::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::set<std::string> ProcessWatcher::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ProcessWatcher::scan() {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name + "/";
    std::string cmdline = readProc(base + "cmdline");
    // Done before the search, so a needle with spaces can match across arguments; the environment
    // is searched with its NULs still in place.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const auto note = [&](const char* what, std::string text) {
      for (const auto& n : needles_) {
        if (text.find(n) == std::string::npos) continue;
        std::replace(text.begin(), text.end(), '\0', ' ');
        std::lock_guard lock(mu_);
        // Cut only after the match, so a needle beyond the first 200 characters is still reported,
        // though the excerpt may not show it.
        seen_.insert(n + ": " + what + " " + text.substr(0, 200));
      }
    };
    note("cmdline", cmdline);
    if (!options_.environ) continue;
    // The empty case needs its own test: find("") matches at 0 and would exempt every process.
    if (!options_.environExemptIf.empty() && cmdline.find(options_.environExemptIf) != std::string::npos)
      continue;
    // An environment that may not be read comes back empty and yields no sighting.
    note("environ", readProc(base + "environ"));
  }
  ::closedir(d);
}

}  // namespace vorl::test
