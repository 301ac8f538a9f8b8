// ravu_core.logging: the logger manager under its short import path.
#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core {

void init_logging() {
  nb::module_ m = rt::py::define_module("ravu_core.logging", "Gives the packages' named loggers.");
  rt::py::reexport(m, rt::py::import("ravu_core.utils.logger_manager"), {"LoggerManager"});
  rt::py::set_all(m, {"LoggerManager"});
}

}  // namespace core
