// Names of the companion package ravu_core, reached only through its Python names.
#pragma once

#include <string_view>

#include "rt/py/logging.h"
#include "rt/py/object.h"

namespace inference {

// The object at `dotted` in the companion package.
nb::object companion(std::string_view dotted);

// The module logger named `name`, from the companion's logger manager.
rt::py::Logger companion_logger(std::string_view name);

// The representation of the companion's display value of `value` (get_value_repr).
std::string value_repr(nb::handle value);

// The companion's optional-package check (`check_optional_packages`), called from a
// Python frame of the module `module`, as this package's Python code would call it: the
// check names the distribution to install from its caller's frame, and C++ has none (the
// nearest frame would be the application's).
nb::object optional_packages_check(std::string_view module);

// The companion's URL check (`is_valid_url`).
nb::object companion_url_check();

// The companion's context-rendering configuration record.
nb::object context_config_type();

}  // namespace inference
