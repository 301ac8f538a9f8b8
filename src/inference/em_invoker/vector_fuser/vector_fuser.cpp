// ravu_inference.em_invoker.vector_fuser.vector_fuser: the base of every vector fuser.
// `fuse` validates the vectors and hands them to the strategy `_fuse`.
#include "inference/client_management/support.h"
#include "inference/em_invoker/hooks.h"
#include "inference/em_invoker/modules.h"
#include "inference/em_invoker/vector_fuser/fuser.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker::vector_fuser {
namespace {

using client_management::interned;
using rt::coro::await_py;
using rt::coro::Task;

// Checks a list of vectors, hands it to the fusing strategy of a Python subclass, and gives C++
// strategies helpers to read numbers and build the resulting list. `fuse` first runs
// `_validate_input`, which runs `_validate_element` on the numbers, and then awaits `_fuse`. These
// hooks are looked up on the instance, so a subclass can replace them. `init_vector_fuser` fills
// the two stored handles below, so it has to run before anything uses them.
rt::py::Immortal g_class;
// The base class's own `_validate_element`, which validate_input compares with what an instance
// offers.
rt::py::Immortal g_validate_element;

// The unnamed first parameter is the Python `self`; number_at passes an empty handle for it.
void validate_element(nb::handle, nb::handle element) {
  if (!is_number(element))
    rt::py::raise_type_error("Vector contains non-numeric element: " + rt::py::repr(element) +
                             ".");
}

[[noreturn]] void raise_empty() { rt::py::raise_value_error("Vectors cannot be empty."); }
[[noreturn]] void raise_ragged() {
  rt::py::raise_value_error("All vectors must have the same dimension.");
}

// PyObject_Not returns -1 when the object's truth test raises, and that error is passed on instead
// of being read as an answer.
bool is_falsy(nb::handle value) {
  int r = PyObject_Not(value.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Works in two passes: the shape of the rows first, then their elements. So [[1, "a"], [3]] fails
// on its dimension, and the hook has not yet run.
void validate_input(nb::handle self, nb::handle vectors) {
  if (vectors.is_none() || is_falsy(vectors)) raise_empty();
  nb::object items = nb::steal(PySequence_Fast(vectors.ptr(), "The vectors must be a list."));
  if (!items.is_valid()) throw nb::python_error();
  nb::object first = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 0));
  // Tested before the type, so the position of an empty vector decides the message: [[], [1.0]] is
  // reported as empty, [[1.0], []] as ragged.
  if (is_falsy(first)) raise_empty();
  if (!PyList_Check(first.ptr())) raise_ragged();
  // From here on only the hook runs Python code, and it may change the lists it is shown:
  // every size and item is read again at its use.
  Py_ssize_t dimension = PyList_GET_SIZE(first.ptr());
  // Returns an owned reference, which keeps the row alive even if the hook removes it from the
  // outer list meanwhile.
  auto row_at = [&](Py_ssize_t i) {
    PyObject* row = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!PyList_Check(row) || PyList_GET_SIZE(row) != dimension) raise_ragged();
    return nb::borrow(row);
  };
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) row_at(i);
  static constinit rt::py::Once name{[] { return interned("_validate_element"); }};
  nb::object check = nb::getattr(self, name);
  // With no override in place the C++ check is called directly, which spares a Python call for
  // each number.
  bool own = is_own(check, self, g_validate_element.get());
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    nb::object row = row_at(i);
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row.ptr()); ++j) {
      // Owned for the same reason as the row: the hook could drop the element from its list while
      // checking it.
      nb::object element = nb::borrow(PyList_GET_ITEM(row.ptr(), j));
      if (own)
        validate_element(self, element);
      else
        check(element);
    }
  }
}

Task<nb::object> fuse(nb::object self, nb::object vectors) {
  static constinit rt::py::Once validate{[] { return interned("_validate_input"); }};
  static constinit rt::py::Once strategy{[] { return interned("_fuse"); }};
  // Only an exception matters here, the return value is ignored. If it raises, `_fuse` is not even
  // looked up.
  nb::getattr(self, validate)(vectors);
  nb::object pending = nb::getattr(self, strategy)(vectors);
  co_return co_await await_py(std::move(pending));
}

Task<nb::object> abstract_fuse(nb::object, nb::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw nb::python_error();
  // Not reached, but a co_return is what makes this function a coroutine, so the error travels
  // through the Task instead of leaving the call directly.
  co_return nb::none();
}

}  // namespace

nb::handle base_fuser_class() { return g_class.get(); }

// Floats take the short path. Anything that is_number rejects goes to validate_element, so the
// message is the same as in validation.
double number_at(PyObject* element) {
  if (PyFloat_Check(element)) return PyFloat_AS_DOUBLE(element);
  if (!is_number(element)) validate_element(nb::handle(), element);
  double value = PyLong_AsDouble(element);
  // -1.0 is both a valid result and the error marker. PyErr_Occurred tells the integer -1 from one
  // too large for a double.
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

// Reads the shape only; elements are not checked until number_at converts them. The matrix owns
// the outer sequence and each row, so they live as long as it does.
Matrix read_matrix(nb::handle vectors) {
  Matrix m;
  m.source = nb::steal(PySequence_Fast(vectors.ptr(), "The vectors must be a list."));
  if (!m.source.is_valid()) throw nb::python_error();
  Py_ssize_t count = PySequence_Fast_GET_SIZE(m.source.ptr());
  if (count == 0) raise_empty();
  m.rows.reserve(count);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = PySequence_Fast(PySequence_Fast_GET_ITEM(m.source.ptr(), i),
                                    "Each vector must be a list of numbers.");
    if (!row) throw nb::python_error();
    m.rows.push_back(nb::steal(row));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
    // The first row sets the dimension: with sizes 3, 3, 2 the third row raises.
    if (i == 0) m.dimension = size;
    else if (size != m.dimension) raise_ragged();
  }
  return m;
}

// Divides each sum and returns Python floats: sums {3, 6} with divisor 2 give [1.5, 3.0].
nb::list float_list(const std::vector<double>& sums, double divisor) {
  nb::list result = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(sums.size())));
  for (size_t j = 0; j < sums.size(); ++j) {
    PyObject* value = PyFloat_FromDouble(sums[j] / divisor);
    if (!value) throw nb::python_error();
    // Takes over the reference to the float, so it must not be released here.
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(j), value);
  }
  return result;
}

void init_vector_fuser() {
  constexpr const char* kModule = "ravu_inference.em_invoker.vector_fuser.vector_fuser";
  nb::module_ m = rt::py::define_module(kModule, "Defines the base class of vector fusers.");
  rt::py::ClassBuilder b("BaseVectorFuser", kModule);
  b.doc(
      "The base class of vector fusers.\n\n"
      "A fuser turns the vectors of one mixed-modality item into one vector. `fuse` checks "
      "the vectors and awaits the strategy `_fuse`, which subclasses implement.");
  b.method("fuse", rt::coro::async_fn(b.qualname("fuse"), &fuse), nb::arg("self"),
           nb::arg("vectors").none(),
           "Validates the vectors and fuses them into one vector.");
  b.method("_fuse", rt::coro::async_fn(b.qualname("_fuse"), &abstract_fuse), nb::arg("self"),
           nb::arg("vectors").none(), "Fuses validated vectors into one vector.");
  b.mark_abstract("_fuse");
  // None is let through the binding so that validate_input can answer it with its own ValueError.
  b.method("_validate_input", &validate_input, nb::arg("self"), nb::arg("vectors").none(),
           "Checks that the vectors are non-empty lists of one dimension holding numbers.");
  b.method("_validate_element", &validate_element, nb::arg("self"), nb::arg("element").none(),
           "Checks that one element is a number and not a boolean.");
  rt::py::method_types(b, "fuse", {{"vectors", "list[Vector]"}, {"return", "Vector"}});
  rt::py::method_types(b, "_fuse", {{"vectors", "list[Vector]"}, {"return", "Vector"}});
  rt::py::method_types(b, "_validate_input", {{"vectors", "list[Vector]"}, {"return", "None"}});
  rt::py::method_types(b, "_validate_element", {{"element", "float"}, {"return", "None"}});
  nb::object cls = b.build();
  g_class = cls;
  // Taken from the finished class, so that it is the same function an instance without an override
  // finds.
  g_validate_element = own_function(cls, "_validate_element");
  m.attr("BaseVectorFuser") = cls;
  rt::py::set_all(m, {"BaseVectorFuser"});
}

}  // namespace inference::em_invoker::vector_fuser
