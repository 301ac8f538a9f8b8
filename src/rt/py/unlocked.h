// Blocking C++ work run with the GIL released, for the engines' bindings.
#pragma once

#include "rt/py/nanobind.h"

#include <exception>
#include <optional>
#include <string>

namespace rt::py {

// Runs `work` without the GIL and returns its result. A C++ exception it throws is
// raised, once the GIL is held again, as the Python exception type that `kind` picks
// for it (MemoryError for bad_alloc), with the exception's text.
template <typename F, typename Kind>
auto unlocked(F&& work, Kind&& kind) {
  std::optional<decltype(work())> out;
  PyObject* type = nullptr;
  std::string message;
  {
    nanobind::gil_scoped_release released;
    try {
      out.emplace(work());
    } catch (const std::bad_alloc&) {
      type = PyExc_MemoryError;
    } catch (const std::exception& e) {
      type = kind(e);
      message = e.what();
    }
  }
  if (type) {
    PyErr_SetString(type, message.c_str());
    throw nanobind::python_error();
  }
  return std::move(*out);
}

}  // namespace rt::py
