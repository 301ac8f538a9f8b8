// Calls into user code that may be sync or async: its result is awaited when it is
// awaitable (coroutine, future, any object with __await__).
#pragma once

#include "rt/coro/task.h"
#include "rt/py/object.h"

namespace core {

// What `await` accepts: a coroutine, or an object whose type has `__await__` (the type's
// slot, so a plain value such as None costs no attribute look-up).
inline bool is_awaitable(nb::handle value) {
  PyAsyncMethods* am = Py_TYPE(value.ptr())->tp_as_async;
  return PyCoro_CheckExact(value.ptr()) || (am && am->am_await);
}

inline rt::coro::Task<nb::object> resolve(nb::object value) {
  if (is_awaitable(value)) co_return co_await rt::coro::await_py(std::move(value));
  co_return value;
}

// Calls `func(*args, **kwargs)` on the loop's default executor, in a copy of the
// caller's context, and awaits the result; the loop stays free meanwhile.
inline rt::coro::Task<nb::object> in_worker_thread(nb::object func, nb::tuple args,
                                                   nb::dict kwargs) {
  static constinit rt::py::Once copy_context{
      [] { return rt::py::lookup("contextvars.copy_context"); }};
  static constinit rt::py::Once partial{[] { return rt::py::lookup("functools.partial"); }};
  nb::object context = copy_context();
  nb::object call = partial(context.attr("run"), func, *args, **nb::borrow<nb::kwargs>(kwargs));
  nb::object loop = rt::py::lookup("asyncio.get_running_loop")();
  co_return co_await rt::coro::await_py(loop.attr("run_in_executor")(nb::none(), call));
}

}  // namespace core
