#include "inference/client_management/support.h"

namespace inference::client_management {

namespace {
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

nb::handle interned(const char* name) {
  PyObject* text = PyUnicode_InternFromString(name);
  if (!text) throw nb::python_error();
  return text;  // never released
}

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_callable(nb::handle obj) { return obj.is_valid() && PyCallable_Check(obj.ptr()); }

bool is_awaitable(nb::handle obj) {
  if (PyCoro_CheckExact(obj.ptr())) return true;
  static rt::py::Immortal isawaitable = rt::py::lookup("inspect.isawaitable");
  return truthy(isawaitable(obj));
}

bool is_coroutine(nb::handle obj) {
  if (PyCoro_CheckExact(obj.ptr())) return true;
  static rt::py::Immortal coroutine = rt::py::lookup("collections.abc.Coroutine");
  int r = PyObject_IsInstance(obj.ptr(), coroutine.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool inspect_coroutine_function(nb::handle fn) {
  static rt::py::Immortal check = rt::py::lookup("inspect.iscoroutinefunction");
  return truthy(check(fn));
}

bool asyncio_coroutine_function(nb::handle fn) {
  static rt::py::Immortal check = rt::py::lookup("asyncio.iscoroutinefunction");
  return truthy(check(fn));
}

void raise_instance(nb::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

nb::object new_lock() {
  static rt::py::Immortal lock = rt::py::lookup("asyncio.Lock");
  return lock();
}

}  // namespace inference::client_management
