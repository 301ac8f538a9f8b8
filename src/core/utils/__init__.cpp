// ravu_core.utils: value helpers, and the helpers of its modules under one name.
#include <string>

#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core {
namespace {

// Texts and bytes longer than this are cut in display values.
constexpr Py_ssize_t kDisplayLimit = 100;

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

// A value for printable representations: long texts and bytes are cut, containers are
// walked; everything else is the value itself.
nb::object get_value_repr(nb::handle value) {
  PyObject* v = value.ptr();
  if (PyDict_Check(v)) {
    nb::dict out;
    for (auto [key, item] : nb::borrow<nb::dict>(value)) out[key] = get_value_repr(item);
    return out;
  }
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
    nb::list out;
    for (nb::handle item : value) out.append(get_value_repr(item));
    if (PyTuple_CheckExact(v)) return nb::tuple(out);
    return out;
  }
  bool text = PyUnicode_Check(v);
  if ((text && PyUnicode_GetLength(v) > kDisplayLimit) ||
      (PyBytes_Check(v) && PyBytes_GET_SIZE(v) > kDisplayLimit)) {
    nb::object head = nb::steal(PySequence_GetSlice(v, 0, kDisplayLimit));
    if (!head.is_valid()) throw nb::python_error();
    return head + (text ? nb::object(nb::str("...")) : nb::object(nb::bytes("...", 3)));
  }
  return nb::borrow(value);
}

}  // namespace

void init_utils() {
  nb::module_ m = rt::py::define_module("ravu_core.utils", "Value helpers.", true);
  // The member type `validate_enum` gives.
  m.attr("_E") = rt::py::lookup("typing.TypeVar")("_E",
         nb::arg("bound") = rt::py::lookup("enum.Enum"));
  m.def("validate_enum", &validate_enum, nb::arg("enum_type"), nb::arg("value").none(),
        nb::sig("def validate_enum(enum_type: type[_E], value: Any) -> _E"),
        "Returns the member of `enum_type` with value `value`, or raises ValueError.");
  m.def("get_value_repr", &get_value_repr, nb::arg("value").none(),
        "A value for printable representations: long texts and bytes are cut.");

  utils::init_logger_manager();
  utils::init_imports();
  utils::init_url();
  utils::init_similarity();
  utils::init_concurrency();
  utils::init_gsheets();

  rt::py::reexport(m, rt::py::import("ravu_core.utils.logger_manager"), {"LoggerManager"});
  rt::py::reexport(m, rt::py::import("ravu_core.utils.imports"),
                   {"check_optional_packages", "deprecated"});
  rt::py::reexport(m, rt::py::import("ravu_core.utils.url"), {"is_valid_url"});
  rt::py::reexport(m, rt::py::import("ravu_core.utils.similarity"), {"cosine"});
  rt::py::reexport(m, rt::py::import("ravu_core.utils.concurrency"),
                   {"asyncify", "parallel_gather", "syncify"});
  rt::py::reexport(m, rt::py::import("ravu_core.utils.gsheets"), {"load_gsheets"});
  rt::py::set_all(m, {"LoggerManager", "asyncify", "check_optional_packages", "cosine",
                              "deprecated", "get_value_repr", "is_valid_url", "load_gsheets",
                              "parallel_gather", "syncify", "validate_enum"});
}

}  // namespace core
