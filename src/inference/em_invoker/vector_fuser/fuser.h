// Internals shared by the modules of ravu_inference.em_invoker.vector_fuser.
#pragma once

#include <vector>

#include "inference/transformer_config.h"
#include "rt/coro/task.h"

namespace inference::em_invoker::vector_fuser {

constexpr const char* kPackage = "ravu_inference.em_invoker.vector_fuser";

// BaseVectorFuser, once built.
nb::handle base_fuser_class();

// The fuser types, their table and the messages of a fuser named by its type.
TransformerFamily& family();

// An int or a float, never a bool (the host counts booleans as integers).
inline bool is_number(nb::handle value) {
  return (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr());
}

// The vectors of `vectors` as sequences of one common length, ready for arithmetic
// (ValueError for no vectors or a ragged list); `_fuse` may be reached without `fuse`'s
// checks, so the arithmetic never trusts its input.
struct Matrix {
  nb::object source;         // the sequence the rows are read from
  std::vector<nb::object> rows;  // PySequence_Fast of each vector
  Py_ssize_t dimension = 0;
  PyObject* at(size_t row, Py_ssize_t column) const {
    return PySequence_Fast_ITEMS(rows[row].ptr())[column];
  }
};
Matrix read_matrix(nb::handle vectors);

// A new list of the floats `sums[j] / divisor`.
nb::list float_list(const std::vector<double>& sums, double divisor);

}  // namespace inference::em_invoker::vector_fuser

namespace inference::em_invoker::vector_fuser {

// The value of the number `element` as a double; TypeError for anything that is not a
// number, as the element check words it.
double number_at(PyObject* element);

}  // namespace inference::em_invoker::vector_fuser
