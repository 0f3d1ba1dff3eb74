// A long-running child (vorl tunnel, vorl daemon) whose output a test reads
// while it runs: both streams are collected on background threads and can be
// waited for by content.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace vorl::test {

class LiveProcess {
 public:
  /// Starts argv with exactly `env`; stdin is /dev/null.
  LiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~LiveProcess();
  bool started() const { return proc_.has_value(); }
  pid_t pid() const { return proc_ ? proc_->Pid() : -1; }
  /// Waits until standard output contains `text`.
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;
  void Signal(int sig) const;
  /// Waits for the exit; the exit code, 128+signal, or nullopt on timeout
  /// (the child is then killed).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::optional<core::Process> proc_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

}  // namespace vorl::test
