#include "ui/animator.h"

namespace vorl::ui {

Animator::Animator(std::function<void(size_t k)> draw, std::chrono::nanoseconds interval)
    : draw_(std::move(draw)), interval_(interval) {
  thread_ = std::thread([this] { Loop(); });
}

Animator::~Animator() { Stop(); }

void Animator::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Animator::Loop() {
  for (size_t k = 0;; ++k) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    draw_(k);
    // The wait ends early when told to stop, so stopping never costs a frame.
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

}  // namespace vorl::ui
