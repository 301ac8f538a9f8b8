// ravu_inference.utils.validation: platform checks and trace-attribute filtering.
#include <string>
#include <vector>

#include "inference/companion.h"
#include "inference/utils/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"

namespace inference::utils {
namespace {

constexpr const char* kModule = "ravu_inference.utils.validation";
constexpr const char* kUrlDeprecation =
    "Importing 'is_valid_url' from 'ravu_inference.utils.validation' is deprecated. Please use "
    "'from ravu_core.utils import is_valid_url' instead. This import path will be removed in "
    "v0.7.0.";

// Assigned in init_validation before is_valid_url is registered, so a call through the module
// finds it set.
rt::py::Logger logger;

// The Python error has to be set first, because nb::python_error takes over the pending exception
// when it is constructed.
[[noreturn]] void raise_os_error(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw nb::python_error();
}

// Returns at the first name that is a prefix of sys.platform: "win" accepts "win32" but not
// "darwin". An empty string is a prefix of every platform and so accepts it.
void validate_os(nb::handle supported_os, nb::handle module_name) {
  std::vector<std::string> names;
  // A str is itself iterable, one character at a time, so it is caught before the loop. Otherwise
  // "linux" would become "l", "i", "n", "u", "x", and "l" alone would match.
  if (PyUnicode_Check(supported_os.ptr())) {
    names.push_back(rt::py::text_argument(supported_os, "supported_os"));
  } else {
    for (nb::handle name : supported_os) names.push_back(rt::py::text_argument(name, "supported_os"));
  }
  std::string subject = "The " + rt::py::repr(module_name);
  // An empty iterable names no platform at all; without this exit the last message would end in an
  // empty list.
  if (names.empty()) raise_os_error(subject + " is not supported on any operating system.");

  // Read at each call: the identifier is the interpreter's, and prefixes such as "win" match it.
  std::string platform = nb::cast<std::string>(nb::borrow(PySys_GetObject("platform")));
  std::string listed;
  for (const std::string& name : names) {
    if (platform.starts_with(name)) return;
    // Only refused names get here, so the list is complete when the loop ends: "linux" and
    // "darwin" on "win32" give "linux, darwin".
    listed += (listed.empty() ? "" : ", ") + name;
  }
  raise_os_error(subject + " is only supported on the following systems: " + listed + ".");
}

bool is_trace_value(PyObject* v) {
  // bool is an int subtype; enumeration members of str and int count as their base types.
  return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v);
}

// Fills a new dict and leaves the caller's mapping as it was; accepted values are stored without
// conversion. None and an empty mapping both give an empty dict and no warning.
nb::dict validate_trace_attributes(nb::handle trace_attributes, nb::handle logger_obj) {
  nb::dict accepted;
  if (trace_attributes.is_none() || !PyObject_IsTrue(trace_attributes.ptr())) {
    if (PyErr_Occurred()) throw nb::python_error();
    return accepted;
  }
  // A dict is read directly, and another mapping through its own items() method. Either way the
  // loop needs pairs that can be indexed with 0 and 1.
  nb::object items = PyDict_Check(trace_attributes.ptr())
                         ? nb::object(nb::borrow<nb::dict>(trace_attributes).items())
                         : trace_attributes.attr("items")();
  for (nb::handle item : items) {
    nb::handle key = item[0], value = item[1];
    if (is_trace_value(value.ptr())) {
      accepted[key] = value;
      continue;
    }
    std::string type_name = nb::cast<std::string>(nb::handle(Py_TYPE(value.ptr())).attr("__name__"));
    std::string message = "Skipping trace attribute " + rt::py::repr(key) +
                          " with unsupported value type " + rt::py::quoted(type_name) + ".";
    // The message names the key and the value's type but not the value itself, and the loop then
    // goes on with the next item.
    logger_obj.attr("warning")(nb::str(message.c_str()));
  }
  return accepted;
}

// The deprecation warning is sent on each call, before the check runs and whatever its result.
nb::object is_valid_url(nb::handle text) {
  static constinit rt::py::Once check{[] { return companion_url_check(); }};
  logger.warning(kUrlDeprecation);
  return check(text);
}

}  // namespace

void init_validation() {
  nb::module_ m = rt::py::define_module(kModule, "Defines validation utilities.");
  logger = companion_logger(kModule);
  namespace t = rt::py::typing;
  m.attr("TraceValue") =
      t::union_of({t::builtin("str"), t::builtin("bool"), t::builtin("int"), t::builtin("float")});
  m.def("validate_os", &validate_os, nb::arg("supported_os"), nb::arg("module_name"),
        nb::sig("def validate_os(supported_os: str | Iterable[str], module_name: str) -> None"),
        "Raises OSError unless the running platform starts with one of `supported_os`.");
  m.def("validate_trace_attributes", &validate_trace_attributes,
        nb::arg("trace_attributes").none(), nb::arg("logger"),
        nb::sig("def validate_trace_attributes(trace_attributes: Mapping[str, Any] | None, "
                "logger: logging.Logger) -> dict[str, TraceValue]"),
        "The attributes whose values a span accepts (str, bool, int, float); each other value is "
        "left out with a warning on `logger`.");
  m.def("is_valid_url", &is_valid_url, nb::arg("text"),
        nb::sig("def is_valid_url(text: object) -> bool"),
        "Deprecated: use `ravu_core.utils.is_valid_url`.");
  rt::py::set_all(m, {"TraceValue", "is_valid_url", "validate_os", "validate_trace_attributes"});
}

}  // namespace inference::utils
