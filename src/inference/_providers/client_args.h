// Argument checks the provider clients share, worded as the providers' own libraries
// word them.
#pragma once

#include <optional>
#include <string>

#include "rt/py/object.h"

namespace inference::providers {

[[noreturn]] inline void unexpected_keyword(const char* qualname, nb::handle key) {
  rt::py::raise_type_error(std::string(qualname) + "() got an unexpected keyword argument " +
                           rt::py::repr(key));
}

inline void no_positional(const char* qualname, const nb::args& args, Py_ssize_t allowed = 0) {
  Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  if (n <= allowed) return;
  rt::py::raise_type_error(std::string(qualname) + "() takes " + std::to_string(allowed) +
                           " positional arguments but " + std::to_string(n) + " were given");
}

// A text argument that may be None (or absent): nothing then.
inline std::optional<std::string> optional_text_argument(nb::handle v, const char* name) {
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  return rt::py::text_argument(v, name);
}

// `kwargs[name]`, removed from it, or an invalid handle.
inline nb::object take(nb::dict& kwargs, const char* name) {
  PyObject* v = PyDict_GetItemString(kwargs.ptr(), name);
  if (!v) return nb::object();
  nb::object value = nb::borrow(v);
  PyDict_DelItemString(kwargs.ptr(), name);
  return value;
}

}  // namespace inference::providers
