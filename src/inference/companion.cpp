/*
 * Reaches the companion package by dotted Python name and wraps what it offers for the C++ code.
 */
#include "inference/companion.h"

#include <string>

namespace inference {

nb::object companion(std::string_view dotted) { return rt::py::lookup(dotted); }

rt::py::Logger companion_logger(std::string_view name) {
  nb::object manager = companion("ravu_core.utils.logger_manager.LoggerManager");
  // The length is passed along because a string_view need not end in a null character.
  return rt::py::Logger(manager().attr("get_logger")(nb::str(name.data(), name.size())));
}

std::string value_repr(nb::handle value) {
  static constinit rt::py::Once get_value_repr{
      [] { return companion("ravu_core.utils.get_value_repr"); }};
  // The repr is taken of the display value, so a display value that is the string abc comes back
  // with quotes, as 'abc'.
  return rt::py::repr(get_value_repr(value));
}

nb::object optional_packages_check(std::string_view module) {
  // The code is compiled once and executed for each request in a new dictionary. Every function
  // made this way has its own globals, and `__name__` there is what its frame reports as the
  // calling module.
  static constinit rt::py::Once code{[] {
    return rt::py::lookup("builtins.compile")(
        "def check_optional_packages(*args, **kwargs):\n"
        "    return check(*args, **kwargs)\n",
        "<install check>", "exec");
  }};
  nb::dict globals;
  globals["__name__"] = nb::str(module.data(), module.size());
  globals["__builtins__"] = rt::py::import("builtins");
  globals["check"] = companion("ravu_core.utils.check_optional_packages");
  rt::py::lookup("builtins.exec")(*code, globals);
  return globals["check_optional_packages"];
}

nb::object companion_url_check() { return companion("ravu_core.utils.is_valid_url"); }

nb::object context_config_type() { return companion("ravu_core.schema.ContextConfig"); }

}  // namespace inference
