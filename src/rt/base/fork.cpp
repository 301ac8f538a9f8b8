#include "rt/base/fork.h"

#include <pthread.h>

#include <atomic>

namespace rt::base {

namespace {

constinit std::atomic<unsigned> generation{0};

// Registered when the library loads, before anything can read the generation.
const int registered = pthread_atfork(nullptr, nullptr, [] {
  generation.fetch_add(1, std::memory_order_relaxed);
});

}  // namespace

unsigned fork_generation() noexcept {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace rt::base
