// A Python object named by its dotted path, found on first use and kept for the life of
// the process: for what a module's import must not make yet (the record classes of a
// deferred module, and pydantic with them).
//
//   constinit rt::py::Lazy message_type{"ravu_inference.schema.message.Message"};
//   message_type(nb::arg("role") = role);
//
// It is a Once (rt/py/once.h) whose value is `lookup(path)`: no C++ guard is held while
// Python runs, and a look-up that fails is tried again on the next use.
#pragma once

#include "rt/py/object.h"

namespace rt::py {

class Lazy : public Once {
 public:
  constexpr explicit Lazy(const char* path) : Once(&found, path) {}

 private:
  static nb::object found(const char* path) { return lookup(path); }
};

}  // namespace rt::py
