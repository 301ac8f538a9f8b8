#include "rt/py/logging.h"

namespace rt::py {

Logger Logger::named(std::string_view name) {
  static constinit rt::py::Once get_logger{[] { return lookup("logging.getLogger"); }};
  return Logger(get_logger(nb::str(name.data(), name.size())));
}

bool Logger::enabled(Level level) const {
  return nb::cast<bool>(logger_.attr("isEnabledFor")(static_cast<int>(level)));
}

void Logger::log(const char* method, std::string_view text) const {
  // No arguments are passed, so logging applies no %-formatting to the text.
  logger_.attr(method)(nb::str(text.data(), text.size()));
}

void Logger::exception(std::string_view text, nb::handle error) const {
  logger_.attr("error")(nb::str(text.data(), text.size()), nb::arg("exc_info") = error);
}

}  // namespace rt::py
