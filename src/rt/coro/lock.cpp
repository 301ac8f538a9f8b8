/*
 * Awaits a lock's `acquire()` and hands back a guard that calls its `release()` once, reporting a
 * failure there as unraisable.
 */
#include "rt/coro/lock.h"

namespace rt::coro {

void LockGuard::release() noexcept {
  if (!lock_.is_valid()) return;
  // Emptied before the call, so a repeated release finds nothing to do.
  nb::object lock = std::move(lock_);
  PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
  if (!r) PyErr_WriteUnraisable(lock.ptr());
  Py_XDECREF(r);
}

Task<LockGuard> acquire(nb::object lock) {
  co_await await_py(lock.attr("acquire")());
  co_return LockGuard(std::move(lock));
}

}  // namespace rt::coro
