/*
 * Asks the caller's asyncio loop for timers and thread work, and clears up after loops that have
 * stopped. A sleep joins a future, a `call_later` timer and a guard that withdraws the timer
 * however the frame ends. At exit, `left_at_exit` first asks whether the loop runs and only then
 * has its tasks' coroutines closed. The noexcept functions turn Python errors into a return value
 * or an unraisable report.
 */
#include "rt/coro/loop.h"
#include "rt/coro/loop_exit.h"
#include "rt/py/unlocked.h"

#include <nanobind/stl/function.h>

namespace rt::coro {
namespace {

struct TimerGuard {
  nb::object handle;
  ~TimerGuard() {
    PyObject* r = PyObject_CallMethod(handle.ptr(), "cancel", nullptr);
    if (!r) PyErr_WriteUnraisable(handle.ptr());
    Py_XDECREF(r);
  }
};

nb::handle wake_future() {
  static constinit rt::py::Once fn{[] {
    return nb::cpp_function([](nb::handle fut) {
      // A future cancelled before the timer fires is already done, and `set_result` on it would
      // raise InvalidStateError.
      if (!nb::cast<bool>(fut.attr("done")())) fut.attr("set_result")(nb::none());
    });
  }};
  return *fn;
}

}  // namespace

nb::object running_loop() {
  static constinit rt::py::Once get{[] { return rt::py::lookup("asyncio.get_running_loop"); }};
  return get();
}

bool loop_closed(nb::handle loop) noexcept {
  PyObject* r = PyObject_CallMethod(loop.ptr(), "is_closed", nullptr);
  if (!r) {
    PyErr_Clear();
    return true;
  }
  bool closed = r == Py_True;
  Py_DECREF(r);
  return closed;
}

void abandon_tasks(nb::handle loop) noexcept {
  try {
    nb::object tasks = rt::py::lookup("asyncio.all_tasks")(loop);
    for (nb::handle task : tasks) {
      // Caught per task, so one coroutine that fails to close does not keep the others from being
      // closed.
      try {
        // Left pending on purpose: asyncio need not report it destroyed so.
        PyObject_SetAttrString(task.ptr(), "_log_destroy_pending", Py_False);
        PyErr_Clear();
        task.attr("get_coro")().attr("close")();
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("at exit, closing a task of a loop that runs no more");
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("at exit, closing the tasks of a loop that runs no more");
  }
}

bool left_at_exit(nb::handle loop) noexcept {
  PyObject* r = PyObject_CallMethod(loop.ptr(), "is_running", nullptr);
  if (!r) {
    PyErr_WriteUnraisable(loop.ptr());
    return false;
  }
  // Anything but False counts as running, so tasks are abandoned only on a clear answer.
  bool running = r != Py_False;
  Py_DECREF(r);
  if (running) return false;
  abandon_tasks(loop);
  return true;
}

void report(const char* where) noexcept {
  try {
    // Rethrows the exception in flight to sort it by type; with none being handled this would
    // terminate the process.
    throw;
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(where);
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    PyErr_WriteUnraisable(nullptr);
  }
}

Task<void> sleep(double seconds) {
  nb::object loop = running_loop();
  nb::object future = loop.attr("create_future")();
  TimerGuard timer{loop.attr("call_later")(seconds, wake_future(), future)};
  co_await await_py(std::move(future));
}

namespace detail {

nb::object without_gil(std::function<void()> work) {
  return nb::cpp_function([work = std::move(work)]() {
    // Held for this scope only: the GIL is back before the callable returns to Python.
    rt::py::WithoutGil release;
    work();
  });
}

}  // namespace detail
}  // namespace rt::coro
