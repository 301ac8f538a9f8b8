// Small helpers over Python objects shared by every module of the runtime.
#pragma once

#include "rt/py/nanobind.h"
#include "rt/py/once.h"
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace rt::py {

// A Python object kept for the life of the process. It is never released, so no
// destructor touches the interpreter after it has been finalized.
class Immortal {
 public:
  Immortal() = default;
  Immortal(nb::handle h) : ptr_(h.ptr()) { Py_XINCREF(ptr_); }
  Immortal& operator=(nb::handle h) {
    Py_XINCREF(h.ptr());
    ptr_ = h.ptr();
    return *this;
  }
  nb::handle get() const { return ptr_; }
  nb::handle operator*() const { return ptr_; }
  PyObject* ptr() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  template <typename... Args>
  nb::object operator()(Args&&... args) const {
    return nb::handle(ptr_)(std::forward<Args>(args)...);
  }
  nb::object attr(const char* name) const { return nb::handle(ptr_).attr(name); }

 private:
  PyObject* ptr_ = nullptr;
};

// `import name` (taken from sys.modules when already loaded).
nb::object import(const char* name);

// The object at a dotted path such as "pydantic.BaseModel": the longest importable
// module prefix, then attribute look-ups.
nb::object lookup(std::string_view dotted);

// The host's own text forms. `str` raises the host's UnicodeEncodeError for a text that
// UTF-8 cannot hold (a lone surrogate); `display` writes such characters as escapes, for
// messages.
std::string repr(nb::handle h);
std::string str(nb::handle h);
std::string display(nb::handle h);

// A text in the interpreter's quoted form: 'abc', "it's", with escapes.
std::string quoted(std::string_view text);

// bool(obj), errors propagated.
inline bool truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// An interned attribute name for hot paths, made once and kept for the process.
nb::handle interned(const char* name);

// `obj.<name>`, the name interned.
inline nb::object get(nb::handle obj, const char* name) { return nb::getattr(obj, interned(name)); }

// Raises the exception instance `error` itself.
[[noreturn]] inline void raise_instance(nb::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

// Raises the Python exception `type` with `message`, chaining `cause` as __cause__.
[[noreturn]] void raise_from(nb::handle type, std::string_view message, nb::handle cause);

// Throws nb::python_error for a Python ValueError / TypeError with the given message.
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);

// The UTF-8 text of the str `value`; TypeError "<what> must be a text, not <type>" for
// anything else.
std::string text_argument(nb::handle value, std::string_view what);

// Whether `value` is a str equal to `text`; a str no UTF-8 can hold (a lone surrogate)
// equals no such text.
bool is_text(nb::handle value, std::string_view text);

// The `n` items of an iterable, as `a, b = value` unpacks them: TypeError for a value
// that is not iterable, ValueError for another count.
nb::tuple unpack(nb::handle value, size_t n);

// Takes the error indicator as one exception instance with its traceback attached
// (a new reference; null when no error is set).
PyObject* fetch_error();

// The exception instance carried by a caught nb::python_error.
nb::object error_value(nb::python_error& e);

// super(cls, obj): C++ methods have no __class__ cell, so they name their class.
nb::object super(nb::handle cls, nb::handle obj);

// isinstance(obj, collections.abc.Mapping), with errors propagated.
bool is_mapping(nb::handle obj);

// Builds a Python list of texts.
nb::list text_list(std::initializer_list<std::string_view> items);

}  // namespace rt::py
