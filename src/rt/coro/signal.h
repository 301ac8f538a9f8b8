// A C++ frame waiting for C++ code to settle it (the transport's next item of a body),
// with no Python awaitable in between.
//
// While the innermost frame waits on a signal, the Task driving the frames waits on a
// future of the coroutine's own, made once and kept across the waits that follow one
// another. A signal settled from a loop callback resumes the frames at once, in the
// Task's context and with the Task as the loop's current task: no future, no Task step
// and no Python coroutine step per wake. The future is completed (and the Task steps the
// coroutine) only when the frames need the Task again: they await a Python awaitable
// that suspends, they end, or the signal is settled where the frames cannot run at once
// (while another Task runs). A cancellation of the Task cancels that future and is
// thrown in at the signal, as at any suspension.
#pragma once

#include "rt/coro/task.h"

namespace rt::coro {

// What settles a signal. `arm(waiter)` hands over the Python object to settle (the
// waiting coroutine object) with `settle(waiter, ...)`; `disarm(stop)` takes it back
// when the wait ends otherwise: an exception thrown in (`stop`: what was awaited is
// given up, as a cancelled future stops its work) or the frames destroyed. Never called
// again once settled.
class Settler {
 public:
  virtual void arm(nb::handle waiter) = 0;
  virtual void disarm(bool stop) noexcept = 0;

 protected:
  ~Settler() = default;
};

namespace detail {
struct SignalWait {
  Settler* settler = nullptr;
  std::coroutine_handle<> frame;
  nb::object value, error;  // once settled
  bool armed = false;
  bool settled = false;
};
// Suspends the frame of `waiter` on `w` (arming its settler).
void begin_signal(PromiseBase& waiter, SignalWait& w);
}  // namespace detail

// `co_await await_signal(settler)`: the value the signal is settled with (an error
// settled is raised).
class [[nodiscard]] AwaitSignal {
 public:
  explicit AwaitSignal(Settler& settler) { w_.settler = &settler; }
  AwaitSignal(const AwaitSignal&) = delete;
  AwaitSignal& operator=(const AwaitSignal&) = delete;
  // Destroyed with its frame while waiting: the settler forgets the waiter.
  ~AwaitSignal() {
    if (w_.armed) w_.settler->disarm(false);
  }

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    w_.frame = h;
    detail::begin_signal(h.promise(), w_);
  }
  nb::object await_resume() {
    if (w_.error.is_valid()) detail::raise(w_.error);
    return std::move(w_.value);
  }

 private:
  detail::SignalWait w_;
};

inline AwaitSignal await_signal(Settler& settler) { return AwaitSignal(settler); }

// Whether `h` is a coroutine object of ours (what settlers are handed as the waiter).
bool is_waiter(nb::handle h) noexcept;
// Whether the coroutine object `waiter` still waits on the signal it was armed for.
bool waiting(nb::handle waiter) noexcept;
// Settles the signal `waiter` waits on with `value` (with `error`: the exception
// instance raised at the `co_await`); nothing when it waits on none. `from_loop`: the
// caller is a loop callback with no Task running, so the frames may be resumed at once.
// Raises what the Task it wakes raises out of its step (KeyboardInterrupt, SystemExit).
void settle(nb::handle waiter, nb::handle value, bool error, bool from_loop);

// The Task running on `loop` now (borrowed), or nullptr; -1 on error.
int current_task(PyObject* loop, PyObject** task);

}  // namespace rt::coro
