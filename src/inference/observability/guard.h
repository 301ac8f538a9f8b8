// Tracing never fails the model call it observes: ordinary failures are caught and
// handed back, cancellation and interpreter exit pass through.
#pragma once

#include <exception>

#include "rt/py/object.h"

namespace inference::observability {

// Runs `f`. Returns the exception instance of an ordinary failure (a Python
// `Exception`, or a C++ exception as RuntimeError), or an invalid object on success.
template <typename F>
nb::object catch_ordinary(F&& f) {
  try {
    f();
    return {};
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return rt::py::error_value(e);
  } catch (const std::exception& e) {
    return nb::handle(PyExc_RuntimeError)(e.what());
  }
}

}  // namespace inference::observability
