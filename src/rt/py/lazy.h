// A Python object named by its dotted path, found on first use and kept for the life of
// the process: for what a module's import must not make yet (the record classes of a
// deferred module, and pydantic with them).
//
//   constinit rt::py::Lazy message_type{"ravu_inference.schema.message.Message"};
//   message_type(nb::arg("role") = role);
//
// It follows the rule of Once (rt/py/once.h): no C++ guard is held while Python runs;
// the first use looks the path up under the GIL and publishes it atomically, and a
// thread that loses the race drops its copy. A look-up that fails is tried again.
#pragma once

#include <atomic>
#include <utility>

#include "rt/py/object.h"

namespace rt::py {

class Lazy {
 public:
  constexpr explicit Lazy(const char* path) : path_(path) {}
  // A copy names the same path and keeps what was found already (tables of look-ups are
  // built by value).
  Lazy(const Lazy& other) : path_(other.path_), value_(other.value_.load()) {}
  Lazy& operator=(const Lazy&) = delete;

  nb::handle get() const {
    PyObject* p = value_.load(std::memory_order_acquire);
    return p ? p : publish();
  }
  nb::handle operator*() const { return get(); }
  PyObject* ptr() const { return get().ptr(); }
  template <typename... Args>
  nb::object operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }
  nb::object attr(const char* name) const { return get().attr(name); }
  operator nb::handle() const { return get(); }

 private:
  PyObject* publish() const {
    nb::object found = lookup(path_);
    PyObject* expected = nullptr;
    if (value_.compare_exchange_strong(expected, found.ptr(), std::memory_order_acq_rel))
      return found.release().ptr();  // kept for the life of the process
    return expected;
  }

  const char* path_;
  mutable std::atomic<PyObject*> value_{nullptr};
};

}  // namespace rt::py
