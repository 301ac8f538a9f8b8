// ravu_core.utils: value helpers.
#include <string>

#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core {
namespace {

// Returns the member of `enum_type` whose value is `value`; raises a ValueError that
// lists the valid values otherwise. A member is accepted as itself.
nb::object validate_enum(nb::handle enum_type, nb::handle value) {
  try {
    return enum_type(value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  std::string valid;
  for (nb::handle member : enum_type) {
    if (!valid.empty()) valid += ", ";
    valid += rt::py::repr(member.attr("value"));
  }
  std::string message = "Invalid value " + rt::py::repr(value) + " for " +
                        nb::cast<std::string>(enum_type.attr("__name__")) +
                        ". Valid values: " + valid + ".";
  rt::py::raise_value_error(message);
}

}  // namespace

void init_utils(nb::module_& root) {
  nb::module_ utils = rt::py::define_module("ravu_core.utils", "Value helpers.", true);
  (void)root;
  utils.def("validate_enum", &validate_enum, nb::arg("enum_type"), nb::arg("value"),
            "Returns the member of `enum_type` with value `value`, or raises ValueError.");
}

}  // namespace core
