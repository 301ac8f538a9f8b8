/*
 * Helpers that read members of Python objects, classify callables and coroutines, and make locks.
 * The Python functions they rely on are held in function-local `Once` objects, so they are looked
 * up at first use.
 */
#include "inference/client_management/support.h"

#include <iterator>

namespace inference::client_management {

namespace {
// Takes ownership of the new reference in `value`. Null means an error is pending; it is cleared
// here for AttributeError, because further Python calls must not start with an error set.
nb::object absent_on_attribute_error(PyObject* value) {
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}
}  // namespace

nb::object member(nb::handle obj, const char* name) {
  return absent_on_attribute_error(PyObject_GetAttrString(obj.ptr(), name));
}

nb::object member(nb::handle obj, nb::handle name) {
  return absent_on_attribute_error(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

bool is_callable(nb::handle obj) { return obj.is_valid() && PyCallable_Check(obj.ptr()); }

bool is_awaitable(nb::handle obj) {
  if (PyCoro_CheckExact(obj.ptr())) return true;
  static constinit rt::py::Once isawaitable{[] { return rt::py::lookup("inspect.isawaitable"); }};
  return truthy(isawaitable(obj));
}

bool is_coroutine(nb::handle obj) {
  // The exact check settles native coroutines cheaply. Other coroutine types go through the
  // abstract class, whose instance check can itself raise.
  if (PyCoro_CheckExact(obj.ptr())) return true;
  static constinit rt::py::Once coroutine{
      [] { return rt::py::lookup("collections.abc.Coroutine"); }};
  int r = PyObject_IsInstance(obj.ptr(), coroutine.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool inspect_coroutine_function(nb::handle fn) {
  static constinit rt::py::Once check{[] { return rt::py::lookup("inspect.iscoroutinefunction"); }};
  return truthy(check(fn));
}

bool asyncio_coroutine_function(nb::handle fn) {
  static constinit rt::py::Once check{[] { return rt::py::lookup("asyncio.iscoroutinefunction"); }};
  return truthy(check(fn));
}

nb::object new_lock() {
  static constinit rt::py::Once lock{[] { return rt::py::lookup("asyncio.Lock"); }};
  return lock();
}

}  // namespace inference::client_management
