// Small value helpers shared by the record modules of the data model.
#pragma once

#include "rt/py/object.h"

namespace inference::schema {

// dict(mapping): a new shallow copy of any mapping (or of key/value pairs).
inline nb::dict dict_copy(nb::handle mapping) {
  PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

inline bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// None, or a value that tests false ("", [], {}).
inline bool is_empty(nb::handle value) {
  if (value.is_none()) return true;
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw nb::python_error();
  return r == 0;
}

}  // namespace inference::schema
