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
  // A copy names the same path and keeps what was found already (tables of look-ups are
  // built by value).
  Lazy(const Lazy& other) : Once(other, other.value_.load(std::memory_order_acquire)) {}
  Lazy& operator=(const Lazy&) = delete;

 private:
  static nb::object found(const char* path) { return lookup(path); }
};

}  // namespace rt::py
