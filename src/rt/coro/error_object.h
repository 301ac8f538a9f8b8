// The Python exception of a failed C++ coroutine step, for code that must handle a C++
// error as Python would see it (wrap it, chain it) rather than let it unwind further.
#pragma once

#include <exception>

#include "rt/py/object.h"

namespace rt::coro {

// The exception instance Python sees for `error`: a Python error as it was raised, a C++
// error as the built-in class (RuntimeError for most) with its text.
nb::object error_object(std::exception_ptr error);

}  // namespace rt::coro
