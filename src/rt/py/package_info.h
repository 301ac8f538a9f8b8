// What tools read of a package beyond its names: signatures and the version.
#pragma once

#include <string_view>

#include "rt/py/object.h"

namespace rt::py {

// Makes every module-level function that nanobind created (`m.def`) in the modules of
// `package` a Function (rt/py/function.h): nanobind's own function objects have no
// signature `inspect` can read. A function bound in several modules becomes one
// Function, so re-exports stay the same object. Lazy modules get the same when built.
void expose_functions(std::string_view package);

// `module.__version__`: the version of the installed distribution `distribution`, read
// from its metadata when first asked for (importlib.metadata is slow to import).
void define_version(nb::module_& module, const char* distribution);

}  // namespace rt::py
