// Checking a call against a signature, in the interpreter's own words.
#pragma once

#include <string_view>

#include "rt/py/object.h"

namespace rt::py {

// Raises the interpreter's own TypeError when `args` (a tuple) and `kwargs` (a dict) do
// not fit `signature` (an inspect.Signature), as a Python function of that signature
// named `qualname` would word it.
void check_call(nb::handle signature, std::string_view qualname, nb::handle args, nb::handle kwargs);

}  // namespace rt::py
