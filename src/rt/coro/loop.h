// The caller's running asyncio loop, and the two things C++ coroutines ask of it:
// a timer, and blocking work on its default executor.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/coro/task.h"

namespace rt::coro {

// The running loop (asyncio.get_running_loop); RuntimeError outside a coroutine.
nb::object running_loop();

// Whether `loop` is closed (or cannot say: then it is taken for closed).
bool loop_closed(nb::handle loop) noexcept;

// At exit, for `loop`, which is not running and which no one runs again: closes the
// coroutines of its pending tasks, as the interpreter's last collection would close
// them, so what their C++ frames hold (invisible to the cyclic GC) is released while the
// interpreter can still free it. The tasks stay pending. Never throws.
void abandon_tasks(nb::handle loop) noexcept;

// Reports the exception being handled as unraisable, for a loop-side step that has no
// caller to raise to; call it from a catch block.
void report(const char* where) noexcept;

// Suspends for `seconds` on a loop timer (loop.call_later resolving a future); the
// timer is cancelled when the sleep is cancelled. It is the model for awaiting any
// loop event: make a future, arrange for a loop callback to resolve it, hold a guard
// whose destructor withdraws the arrangement, `co_await await_py(future)`.
Task<void> sleep(double seconds);

namespace detail {
// A Python callable that runs `work` with the GIL released.
nb::object without_gil(std::function<void()> work);

template <class R>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs `f` on the loop's default executor (loop.run_in_executor(None, ...)) and
// returns its result; the loop keeps running meanwhile. `f` runs WITHOUT the GIL:
// it must not touch Python objects unless it takes the GIL back with
// `nb::gil_scoped_acquire`. A C++ exception thrown by `f` is rethrown at the
// co_await. Cancelling the await stops waiting; work already started runs to its end.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  nb::object call = detail::without_gil([outcome, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        outcome->value.emplace(true);
      } else {
        outcome->value.emplace(f());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  });
  co_await await_py(running_loop().attr("run_in_executor")(nb::none(), call));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace rt::coro
