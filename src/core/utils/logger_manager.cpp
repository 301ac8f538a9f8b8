// ravu_core.utils.logger_manager: named loggers on the standard `logging` package.
//
// The loggers are the standard library's own, so records reach every handler the host
// installs (pytest's caplog among them) and %-style arguments are formatted lazily.
// As a library, it installs no handler and sets no level of its own.
#include "core/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace core::utils {
namespace {

constexpr const char* kModule = "ravu_core.utils.logger_manager";
constexpr const char* kDefaultLogger = "ravu_core";

rt::py::Immortal manager_instance;

// One manager per process: every `LoggerManager()` is the same object.
nb::object manager_new(nb::handle cls, nb::args, nb::kwargs) {
  if (!manager_instance) {
    nb::object obj = nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(cls);
    manager_instance = obj;
  }
  return nb::borrow(*manager_instance);
}

nb::object get_logger(nb::handle, nb::object name) {
  static constinit rt::py::Once get{[] { return rt::py::lookup("logging.getLogger"); }};
  return get(name.is_none() ? nb::object(nb::str(kDefaultLogger)) : name);
}

}  // namespace

void init_logger_manager() {
  nb::module_ m = rt::py::define_module(kModule, "Gives the packages' named loggers.");
  rt::py::ClassBuilder b("LoggerManager", kModule);
  b.doc("Gives named loggers; `LoggerManager()` is one shared manager per process.");
  b.staticmethod("__new__", &manager_new, nb::arg("cls"), nb::arg("args"), nb::arg("kwargs"));
  b.method("get_logger", &get_logger, nb::arg("self"), nb::arg("name") = nb::none(),
           nb::sig("def get_logger(self, name: str | None = None) -> logging.Logger"),
           "The logger named `name` (the package logger when none is given).");
  m.attr("LoggerManager") = b.build();
  rt::py::set_all(m, {"LoggerManager"});
}

}  // namespace core::utils
