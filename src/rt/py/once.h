// Python objects computed on first use and kept for the life of the process.
//
// A function-local `static` whose initialiser runs Python deadlocks when two threads
// reach it first at once: one holds the GIL while it waits on the C++ initialisation
// guard, the other holds the guard and waits for the GIL inside the import. `Once` has a
// constant initialiser (declare it `static constinit`), so no guard is taken: the first
// use computes the value under the GIL and publishes it atomically; a thread that loses
// the race drops its own copy and uses the published one.
//
//   static constinit rt::py::Once loads{[] { return rt::py::lookup("json.loads"); }};
//   loads(text);
//
// `make` returns anything convertible to nb::object; a value that fails to compute is
// not kept, so the next use tries again.
#pragma once

#include "rt/py/nanobind.h"

#include <atomic>
#include <utility>

namespace nb = nanobind;

namespace rt::py {

class Once {
 public:
  template <class F>
  constexpr explicit Once(F)
      : make_([]() -> nb::object { return nb::object(F{}()); }) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  nb::handle get() const {
    PyObject* p = value_.load(std::memory_order_acquire);
    return p ? p : publish();
  }
  nb::handle operator*() const { return get(); }
  PyObject* ptr() const { return get().ptr(); }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(get().ptr());
  }
  template <typename... Args>
  nb::object operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }
  nb::object attr(const char* name) const { return get().attr(name); }

 private:
  PyObject* publish() const {
    nb::object made = make_();
    PyObject* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.ptr(), std::memory_order_acq_rel))
      return made.release().ptr();  // kept for the life of the process
    return expected;
  }

  nb::object (*make_)();
  mutable std::atomic<PyObject*> value_{nullptr};
};

}  // namespace rt::py
