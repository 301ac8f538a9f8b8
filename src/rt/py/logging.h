// Loggers used from C++: messages are passed as finished texts, and a text is only
// built when its level is enabled.
#pragma once

#include <string_view>

#include "rt/py/object.h"

namespace rt::py {

class Logger {
 public:
  enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

  Logger() = default;
  // Wraps any logger-like object (the standard library's, or a manager's).
  explicit Logger(nb::handle logger) : logger_(logger) {}
  // logging.getLogger(name)
  static Logger named(std::string_view name);

  bool enabled(Level level) const;
  void debug(std::string_view text) const { log("debug", text); }
  void info(std::string_view text) const { log("info", text); }
  void warning(std::string_view text) const { log("warning", text); }
  void error(std::string_view text) const { log("error", text); }
  // Logs at error level with the exception being handled.
  void exception(std::string_view text) const { log("exception", text); }
  // Logs at error level with `error` (an exception instance caught in C++) attached.
  void exception(std::string_view text, nb::handle error) const;

  nb::handle object() const { return *logger_; }

 private:
  void log(const char* method, std::string_view text) const;
  Immortal logger_;
};

}  // namespace rt::py
