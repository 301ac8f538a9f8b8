/*
 * Holds two helpers shared by the prompt builder's files: one names a value's Python class for
 * messages, the other turns a caught Python error into a chained ValueError.
 */
#include "inference/prompt_builder/modules.h"

namespace inference::prompt_builder {

std::string class_name_of(nb::handle value) {
  return nb::cast<std::string>(
      nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

void raise_value_error_from(nb::python_error& e, std::string_view prefix) {
  // KeyboardInterrupt and the like do not derive from Exception and pass on unchanged; the bare
  // `throw` needs a caller inside a catch block.
  if (!e.matches(PyExc_Exception)) throw;
  nb::object error = rt::py::error_value(e);
  rt::py::raise_from(PyExc_ValueError, std::string(prefix) + rt::py::str(error), error);
}

}  // namespace inference::prompt_builder
