// A value that can only be reached while holding its own mutex, so the lock a record needs
// is part of its type instead of a comment. Used for the shared records of the state and
// of the keyboard hook.
#pragma once

#include <mutex>
#include <utility>

namespace vl {

template <class T>
class Guarded {
 public:
  // Access for as long as the Locked object lives; the mutex is released with it.
  class Locked {
   public:
    Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Blocks until the mutex is free. Never call while holding a lock that ranks later.
  Locked lock() { return Locked(mutex_, value_); }
  // A copy taken under the lock; the lock is released before returning.
  T copy() {
    std::lock_guard g(mutex_);
    return value_;
  }
  // Replaces the value under the lock; the old value is destroyed after the lock is released.
  void replace(T value) {
    {
      std::lock_guard g(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace vl
