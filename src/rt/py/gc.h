// Cyclic GC support for nanobind-bound C++ types that hold Python objects.
//
// A type declares `int traverse(visitproc, void*) const` (visit each Python object it
// owns) and `void clear()` (drop them, leaving the C++ object usable), and is bound with
// `nb::class_<T>(m, "T", nb::type_slots(rt::py::gc_slots<T>))`.
#pragma once

#include "rt/py/object.h"

namespace rt::py {

template <class T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // instances of heap types own their type
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

template <class T>
int gc_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear();
  return 0;
}

template <class T>
inline PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(gc_traverse<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(gc_clear<T>)},
    {0, nullptr},
};

// Holds the cyclic GC off for a scope (a module's initialisation): what it creates lives
// as long as the process, so the collections its allocations would set off find nothing
// to free and only cost time. The GC's state is restored on leaving, also when an
// exception leaves; a GC the caller had disabled stays so.
class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace rt::py
