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
#include <memory>
#include <type_traits>
#include <utility>

namespace nb = nanobind;

namespace rt::py {

class Once {
 public:
  template <class F>
  constexpr explicit Once(F)
      : make_([](const char*) -> nb::object { return hold(F{}()); }) {}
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
  operator nb::handle() const { return get(); }

 protected:
  // A value made by `make(argument)` (rt/py/lazy.h: an object found by its path).
  constexpr Once(nb::object (*make)(const char*), const char* argument)
      : make_(make), argument_(argument) {}

 private:
  template <class V>
  static nb::object hold(V&& made) {
    if constexpr (std::is_base_of_v<nb::object, std::decay_t<V>>)
      return std::forward<V>(made);
    else
      return nb::borrow(nb::handle(made));  // a borrowed handle, such as an interned text
  }

  PyObject* publish() const {
    nb::object made = make_(argument_);
    PyObject* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.ptr(), std::memory_order_acq_rel))
      return made.release().ptr();  // kept for the life of the process
    return expected;
  }

  nb::object (*make_)(const char*);
  const char* argument_ = nullptr;
  mutable std::atomic<PyObject*> value_{nullptr};
};

// A C++ value made of Python objects (a table of look-ups and names), built on first use
// under the same rule as Once. `make` returns the value, or a pointer to a new one.
//
//   static constinit rt::py::OnceValue<Names> names{[] { Names n; ...; return n; }};
//   names->lm_output;
template <class T>
class OnceValue {
 public:
  template <class F>
  constexpr explicit OnceValue(F) : make_([]() -> T* { return own(F{}()); }) {}
  OnceValue(const OnceValue&) = delete;
  OnceValue& operator=(const OnceValue&) = delete;

  T& get() const {
    T* p = value_.load(std::memory_order_acquire);
    return p ? *p : publish();
  }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

 private:
  static T* own(T* made) { return made; }
  static T* own(T&& made) { return new T(std::move(made)); }

  T& publish() const {
    std::unique_ptr<T> made(make_());
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
      return *made.release();  // kept for the life of the process
    return *expected;
  }

  T* (*make_)();
  mutable std::atomic<T*> value_{nullptr};
};

}  // namespace rt::py
