// asyncio locks from C++: `auto held = co_await rt::coro::acquire(lock);` holds the
// lock until `held` goes out of scope.
#pragma once

#include <utility>

#include "rt/coro/task.h"

namespace rt::coro {

// Releases a held lock (anything with acquire()/release(): Lock, Semaphore,
// Condition) when destroyed.
class [[nodiscard]] LockGuard {
 public:
  explicit LockGuard(nb::object lock) : lock_(std::move(lock)) {}
  LockGuard(LockGuard&& other) noexcept = default;
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  ~LockGuard() { release(); }

  // Releases early; the guard then holds nothing.
  void release() noexcept;

 private:
  nb::object lock_;
};

// Awaits `lock.acquire()`.
Task<LockGuard> acquire(nb::object lock);

}  // namespace rt::coro
