// Watches every process of this machine for secrets in its command line or
// environment. A simulated host's processes are this machine's processes
// too, so one watcher sees what runs on the host as well.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorl::test {

class ProcessWatcher {
 public:
  struct Options {
    /// Also look in each process's environment, not just its arguments.
    bool environ = true;
    /// A process whose command line contains this text has its environment
    /// left unread (a program that is meant to receive the secret there).
    std::string environExemptIf;
  };

  /// Starts scanning /proc on a thread of its own, as fast as it can (a
  /// short-lived process must not slip between two scans), until Stop.
  explicit ProcessWatcher(std::vector<std::string> needles);
  ProcessWatcher(std::vector<std::string> needles, Options options);
  ~ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  void Stop();
  /// "<needle>: cmdline|environ <text>" for each sighting, the text with
  /// NULs as spaces and cut at 200 characters. Safe while scanning.
  std::set<std::string> Seen() const;
  /// Full passes over /proc so far.
  long Scans() const { return scans_; }

 private:
  void scan();

  const std::vector<std::string> needles_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<long> scans_{0};
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::thread thread_;
};

}  // namespace vorl::test
