// A frame loop on its own thread: draws frame k, sleeps one interval, draws
// frame k+1, ... until stopped. Used by the step printer and the spinner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace vorl::ui {

class Animator {
 public:
  /// Starts the loop; the first frame (k = 0) is drawn immediately.
  /// Throws std::system_error when no thread can be started.
  Animator(std::function<void(size_t k)> draw, std::chrono::nanoseconds interval);
  /// Stop() when not stopped yet.
  ~Animator();
  Animator(const Animator&) = delete;
  Animator& operator=(const Animator&) = delete;

  /// Tells the loop to stop and waits until it has ended: no frame is drawn
  /// after Stop returns. Safe to call more than once.
  void Stop();

 private:
  void Loop();

  std::function<void(size_t)> draw_;
  std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorl::ui
