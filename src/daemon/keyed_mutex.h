// One mutex per key, for keys that come from clients: an entry exists only
// while some thread holds or waits for it, so the table never outgrows the
// requests in flight.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace vorl::daemon {

class KeyedMutex {
 public:
  /// Holds the key's lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), it_(other.it_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(it_);
    }

   private:
    friend class KeyedMutex;
    struct Slot {
      std::mutex mu;
      std::size_t users = 0;
    };
    using Iter = std::map<std::string, Slot>::iterator;
    Guard(KeyedMutex* owner, Iter it) : owner_(owner), it_(it) {}
    KeyedMutex* owner_;
    Iter it_;
  };

  /// Blocks until this thread holds the key's lock.
  Guard Lock(const std::string& key) {
    Guard::Iter it;
    {
      std::lock_guard lock(mu_);
      it = slots_.try_emplace(key).first;
      ++it->second.users;
    }
    // Map nodes stay put while other keys come and go.
    it->second.mu.lock();
    return Guard(this, it);
  }

  /// Keys with an entry.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  void release(Guard::Iter it) {
    it->second.mu.unlock();
    std::lock_guard lock(mu_);
    if (--it->second.users == 0) slots_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<std::string, Guard::Slot> slots_;
};

}  // namespace vorl::daemon
