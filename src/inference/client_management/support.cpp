#include "inference/client_management/support.h"

#include <cstdint>
#include <cstring>
#include <iterator>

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
  // Names are nearly always literals, so the address finds the text made before; its
  // contents are compared too, so a buffer reused for another name is never mistaken.
  struct Slot {
    const char* name = nullptr;
    PyObject* text = nullptr;
  };
  static Slot slots[512];
  uint64_t hash = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) * 0x9E3779B97F4A7C15ull;
  Slot& slot = slots[hash >> 55];  // the top 9 bits: literals lie a few bytes apart
  if (slot.name == name) {
    const char* held = PyUnicode_AsUTF8(slot.text);
    if (held && std::strcmp(held, name) == 0) return slot.text;
    PyErr_Clear();
  }
  PyObject* text = PyUnicode_InternFromString(name);
  if (!text) throw nb::python_error();
  if (slot.text == text) Py_DECREF(text);  // held by the slot already
  // A text the slot held before keeps its reference: what it was handed out as stays valid.
  slot = {name, text};
  return text;
}

bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_callable(nb::handle obj) { return obj.is_valid() && PyCallable_Check(obj.ptr()); }

bool is_awaitable(nb::handle obj) {
  if (PyCoro_CheckExact(obj.ptr())) return true;
  static constinit rt::py::Once isawaitable{[] { return rt::py::lookup("inspect.isawaitable"); }};
  return truthy(isawaitable(obj));
}

bool is_coroutine(nb::handle obj) {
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

void raise_instance(nb::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

nb::object new_lock() {
  static constinit rt::py::Once lock{[] { return rt::py::lookup("asyncio.Lock"); }};
  return lock();
}

}  // namespace inference::client_management
