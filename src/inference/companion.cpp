#include "inference/companion.h"

#include <string>

namespace inference {

nb::object companion(std::string_view dotted) { return rt::py::lookup(dotted); }

rt::py::Logger companion_logger(std::string_view name) {
  nb::object manager = companion("ravu_core.utils.logger_manager.LoggerManager");
  return rt::py::Logger(manager().attr("get_logger")(nb::str(name.data(), name.size())));
}

std::string value_repr(nb::handle value) {
  static rt::py::Immortal get_value_repr = companion("ravu_core.utils.get_value_repr");
  return rt::py::repr(get_value_repr(value));
}

nb::object companion_url_check() { return companion("ravu_core.utils.is_valid_url"); }

nb::object context_config_type() { return companion("ravu_core.schema.ContextConfig"); }

}  // namespace inference
