// Blocking C++ work run with the GIL released, for the engines' bindings.
#pragma once

#include "rt/py/nanobind.h"

#include <exception>
#include <optional>
#include <string>

namespace rt::py {

// Releases the GIL for the scope, as nanobind::gil_scoped_release does, for blocking work
// of the engines and the runtime. A thread other than the main one that comes back while
// the interpreter is being torn down (an abandoned daemon) blocks for good instead of
// taking the GIL: the interpreter would end it with pthread_exit, whose unwinding of our
// frames releases Python objects without the GIL.
class WithoutGil {
 public:
  WithoutGil() : main_(_PyOS_IsMainThread() != 0), state_(PyEval_SaveThread()) {}
  ~WithoutGil();
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  bool main_;
  PyThreadState* state_;
};

// Runs `work` without the GIL and returns its result. A C++ exception it throws is
// raised, once the GIL is held again, as the Python exception type that `kind` picks
// for it (MemoryError for bad_alloc), with the exception's text.
template <typename F, typename Kind>
auto unlocked(F&& work, Kind&& kind) {
  std::optional<decltype(work())> out;
  PyObject* type = nullptr;
  std::string message;
  {
    WithoutGil released;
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
