// ravu_inference.em_invoker.vector_fuser.sum_vector_fuser: the component-wise sum.
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/vector_fuser/fuser.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vector_fuser {
namespace {

using rt::coro::Task;

// The exact sum of one column of integers: in machine words while they hold it, in
// Python integers from the first overflow on.
PyObject* integer_sum(const Matrix& m, Py_ssize_t column) {
  // Invariant: `sum` is the exact total of the rows before `i`, which lets the second loop take
  // over at any point.
  long long sum = 0;
  size_t i = 0;
  for (; i < m.rows.size(); ++i) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(m.at(i, column), &overflow);
    // -1 is also a legitimate element and the value returned on overflow, so only a pending Python
    // error marks a failure.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    long long next;
    // The break leaves `sum` and `i` untouched, so the row that did not fit is added below. With
    // 9223372036854775807 and 1, it stops at `i` = 1 and Python integers yield
    // 9223372036854775808.
    if (overflow || __builtin_add_overflow(sum, x, &next)) break;
    sum = next;
  }
  nb::object total = nb::steal(PyLong_FromLongLong(sum));
  for (; i < m.rows.size(); ++i) {
    PyObject* next = PyNumber_Add(total.ptr(), m.at(i, column));
    if (!next) throw nb::python_error();
    total = nb::steal(next);
  }
  // Ownership passes to the caller, which stores the pointer with PyList_SET_ITEM, a macro that
  // steals the reference.
  return total.release().ptr();
}

Task<nb::object> fuse(nb::object, nb::object vectors) {
  Matrix m = read_matrix(vectors);
  // The whole matrix is scanned before any adding, since one float anywhere changes the result
  // type of all columns: [1, 2] and [3, 0.5] give [4.0, 2.5].
  bool integers = true;
  for (size_t i = 0; i < m.rows.size(); ++i)
    for (Py_ssize_t j = 0; j < m.dimension; ++j) {
      PyObject* x = m.at(i, j);
      if (!is_number(x)) number_at(x);  // raises the element error
      if (PyFloat_Check(x)) integers = false;
    }
  if (!integers) {
    std::vector<double> sums(m.dimension, 0.0);
    for (size_t i = 0; i < m.rows.size(); ++i)
      for (Py_ssize_t j = 0; j < m.dimension; ++j) sums[j] += number_at(m.at(i, j));
    co_return float_list(sums, 1.0);
  }
  // The slots start out null, so each one must be filled before the list reaches Python code.
  nb::list result = nb::steal<nb::list>(PyList_New(m.dimension));
  for (Py_ssize_t j = 0; j < m.dimension; ++j) PyList_SET_ITEM(result.ptr(), j, integer_sum(m, j));
  co_return result;
}

}  // namespace

void init_sum_vector_fuser() {
  constexpr const char* kModule = "ravu_inference.em_invoker.vector_fuser.sum_vector_fuser";
  nb::module_ m = rt::py::define_module(kModule, "Defines the sum vector fuser.");
  rt::py::ClassBuilder b("SumVectorFuser", kModule);
  b.doc(
      "Fuses vectors into their component-wise sum.\n\n"
      "Integer vectors sum to exact integers; any float makes every component a float.");
  b.base(base_fuser_class());
  b.method("_fuse", rt::coro::async_fn(b.qualname("_fuse"), &fuse), nb::arg("self"),
           nb::arg("vectors").none(), "The component-wise sum.");
  rt::py::method_types(b, "_fuse", {{"vectors", "list[Vector]"}, {"return", "Vector"}});
  m.attr("SumVectorFuser") = b.build();
  rt::py::set_all(m, {"SumVectorFuser"});
}

}  // namespace inference::em_invoker::vector_fuser
