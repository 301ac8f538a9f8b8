// ravu_inference.utils.size: the size of an object once pickled.
#include <cmath>
#include <string>

#include "inference/companion.h"
#include "inference/utils/modules.h"
#include "rt/py/module_tree.h"

namespace inference::utils {
namespace {

// Measures an object by pickling it in full and scaling the length of the result, so the cost in
// time and memory grows with the object. The unit enum is made at initialisation, and its member
// values serve directly as exponents of 1024.
constexpr const char* kModule = "ravu_inference.utils.size";

rt::py::Immortal size_unit;

nb::object make_size_unit() {
  nb::list members;
  const char* names[] = {"BYTES", "KB", "MB", "GB"};
  // The position is the value, BYTES 0 to GB 3, so reordering the names would change the results
  // of `get_size`.
  for (int i = 0; i < 4; ++i) members.append(nb::make_tuple(names[i], i));
  // Module and qualified name are given explicitly so that members can be pickled by reference to
  // this module.
  nb::object cls = rt::py::lookup("enum.IntEnum")("SizeUnit", members, nb::arg("module") = kModule,
                                                  nb::arg("qualname") = "SizeUnit");
  cls.attr("__doc__") = "Defines the valid size units.";
  return cls;
}

// Bytes of the pickle at the highest protocol, divided by 1024 to the power of `unit`.
double get_size(nb::handle obj, nb::handle unit) {
  static constinit rt::py::Once validate_enum{
      [] { return companion("ravu_core.utils.validate_enum"); }};
  static constinit rt::py::Once dumps{[] { return rt::py::lookup("pickle.dumps"); }};
  static constinit rt::py::Once highest{[] { return rt::py::lookup("pickle.HIGHEST_PROTOCOL"); }};
  validate_enum(*size_unit, unit);
  // Calling the enum accepts a member or its integer value and gives the member.
  long power = nb::cast<long>(size_unit(unit).attr("value"));
  Py_ssize_t length = 0;
  try {
    length = nb::len(dumps(obj, nb::arg("protocol") = *highest));
  } catch (nb::python_error& e) {
    // Ordinary pickling failures become ValueError with the original as cause; KeyboardInterrupt
    // and SystemExit pass through.
    if (!e.matches(PyExc_Exception)) throw;
    nb::object cause = rt::py::error_value(e);
    rt::py::raise_from(PyExc_ValueError,
                       "Failed to get the pickle-serialized size of the object: " +
                           rt::py::str(cause),
                       cause);
  }
  // Powers of two: the division is exact, as the host's true division is.
  return std::ldexp(static_cast<double>(length), static_cast<int>(-10 * power));
}

}  // namespace

void init_size() {
  nb::module_ m = rt::py::define_module(kModule, "Defines size utilities.");
  // Comes first because the default `unit` below is read from the new enum.
  size_unit = make_size_unit();
  m.attr("SizeUnit") = *size_unit;
  m.def("get_size", &get_size, nb::arg("obj").none(), nb::arg("unit").none() = size_unit.attr("BYTES"),
        "The pickle-serialized size of `obj` in `unit` (bytes, or KB, MB, GB of 1024).");
  rt::py::set_all(m, {"SizeUnit", "get_size"});
}

}  // namespace inference::utils
