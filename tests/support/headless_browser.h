// Headless Chromium on one URL, for tests that need a real browser. It runs
// in its own process group and dies with the test's thread (a parent-death
// signal); Stop() (also run by the destructor) kills the group and the crash
// handlers. Those double-fork into sessions of their own, so Stop() finds
// them by the private scratch directory in their command line (their report
// database lives there). Turning them off with --disable-crashpad-for-testing
// is no way out: the network service then dies at start-up in a loop
// ("Crashing due to FD ownership violation") and no page loads.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace vorl::test {

/// Where the browser is expected (Debian's package chromium).
inline constexpr const char* kChromium = "/usr/bin/chromium";

class HeadlessBrowser {
 public:
  /// Opens `url`; `scratch` (created) holds the browser's private home,
  /// profile and temporary files. No display or session bus is used.
  HeadlessBrowser(const std::string& url, const std::string& scratch);
  ~HeadlessBrowser() { Stop(); }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool started() const { return proc_.has_value(); }
  const std::string& startError() const { return startError_; }
  /// The last 4000 bytes of Chromium's standard error, for failure messages.
  std::string err() const;

  /// Kills the whole process group and the crash handlers, reaps the
  /// browser, and returns the pids of its processes still alive (zombies
  /// aside) after a bounded wait.
  std::vector<pid_t> Stop();

 private:
  std::string scratch_;
  std::optional<core::Process> proc_;
  std::string startError_;
  mutable std::mutex mu_;
  std::string err_;
  std::thread reader_;
};

}  // namespace vorl::test
